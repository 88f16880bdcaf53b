// The web player: the relayed-channels page and the channel information page
// play a channel in the page itself, in headless Chromium. Its playing time
// advances, the page's refresh waits while it plays, and comes back once it
// is paused. Chromium is driven by tests/e2e/page-player.py.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

constexpr int refreshSeconds = 2;

class WebPlayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "python3"})
            ASSERT_TRUE(programAvailable(program)) << program << " is missing: run scripts/install-deps.sh test";
        chromium = programAvailable("chromium") ? "chromium" : "chromium-browser";
        ASSERT_TRUE(programAvailable(chromium)) << "chromium is missing: run scripts/install-deps.sh test";
        ASSERT_TRUE(node.start()) << node.log();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(node.port) + path; }

    // ffmpeg publishing a tone in real time as an Icecast source client.
    bool publish(ChildProcess& child, const std::string& codec, const std::string& mount, const std::string& name)
    {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                         "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=120"};
        if (codec == "mp3")
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-content_type", "audio/mpeg"});
        else
            args.insert(args.end(), {"-c:a", "libvorbis", "-q:a", "2", "-f", "ogg", "-content_type", "application/ogg"});
        args.insert(args.end(), {"-ice_name", name, "icecast://source:pw@127.0.0.1:" + std::to_string(node.port) + mount});
        return child.start(args, node.dir + "/source-" + name + ".log") &&
               waitUntil([&] { return node.log().find("Channel started: " + name) != std::string::npos; }, 20s);
    }

    std::string channelId(const std::string& name)
    {
        const std::string xml = askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
        std::smatch m;
        // The report escapes the spaces of names.
        const std::regex channel("<channel name=\"" + std::regex_replace(name, std::regex(" "), "&#x20;") +
                                 "\" id=\"([0-9A-F]{32})\"");
        return std::regex_search(xml, m, channel) ? m[1].str() : "";
    }

    // What page-player.py saw of the page's first player. A browser that
    // itself fails (on a machine under heavy load it may end mid-run) is
    // started once more; the second run's report counts.
    std::string playInPage(const std::string& path)
    {
        static int runs = 0;
        std::string report;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string tag = node.dir + "/chromium-" + std::to_string(++runs);
            const std::string out = tag + ".json";
            const int status = runProgram({"python3", VELMORAY_SOURCE_DIR "/tests/e2e/page-player.py", chromium,
                                           url(path), std::to_string(refreshSeconds), tag},
                                          out, 120s);
            report = readFile(out);
            const bool browserFailed = report.find("the browser went away") != std::string::npos ||
                                       report.find("no answer from the browser") != std::string::npos;
            if (!browserFailed) {
                EXPECT_EQ(status, 0) << report << readFile(tag + ".log");
                break;
            }
            std::printf("[ note ] the browser failed (%s); starting it again\n", report.c_str());
        }
        return report;
    }

    static double number(const std::string& report, const std::string& key)
    {
        std::smatch m;
        const std::regex field("\"" + key + "\": ([0-9.]+)");
        return std::regex_search(report, m, field) ? std::stod(m[1].str()) : -1;
    }
    static bool flag(const std::string& report, const std::string& key)
    {
        return report.find("\"" + key + "\": true") != std::string::npos;
    }

    // It played, went on playing past the refresh interval in the same page,
    // and the page refreshed again once it was paused.
    static void expectPlayedThroughTheRefresh(const std::string& report, const std::string& id)
    {
        EXPECT_NE(report.find("/stream/" + id + "."), std::string::npos) << report;
        const double first = number(report, "first"), later = number(report, "later");
        EXPECT_GT(first, 0.5) << report;
        EXPECT_GT(later, first + refreshSeconds) << "the playing time stalled or was reset by a refresh: " << report;
        EXPECT_TRUE(flag(report, "sameDocument")) << "the page refreshed under its player: " << report;
        EXPECT_TRUE(flag(report, "refreshedWhenPaused")) << "the paused page never refreshed: " << report;
    }

    NodeProcess node{"[Client]\nrefreshHTML = " + std::to_string(refreshSeconds) + "\n[Privacy]\npassword = pw\n"};
    std::string chromium;
    ChildProcess mp3, ogg;
};

TEST_F(WebPlayer, TheRelayedChannelsPagePlaysEachChannelInThePage)
{
    ASSERT_TRUE(publish(mp3, "mp3", "/live.mp3", "Page Mp3")) << node.log();
    ASSERT_TRUE(publish(ogg, "vorbis", "/live.ogg", "Page Vorbis")) << node.log();
    const std::string mp3Id = channelId("Page Mp3"), oggId = channelId("Page Vorbis");
    ASSERT_EQ(mp3Id.size(), 32u);
    ASSERT_EQ(oggId.size(), 32u);

    // Every channel row has its player and shows its identifier.
    const std::string page = askNode(node.port, "GET /admin?page=mychans HTTP/1.0\r\n\r\n");
    for (const std::string& id : {mp3Id, oggId}) {
        EXPECT_NE(page.find("<audio controls preload=\"none\" src=\"/stream/" + id + "."), std::string::npos) << page;
        EXPECT_NE(page.find(">" + id + "<"), std::string::npos) << "no identifier shown: " << page;
    }

    const std::string report = playInPage("/admin?page=mychans");
    EXPECT_EQ(number(report, "players"), 2) << report;
    const std::string firstRow = page.find(mp3Id) < page.find(oggId) ? mp3Id : oggId;
    expectPlayedThroughTheRefresh(report, firstRow);
}

TEST_F(WebPlayer, TheChannelInformationPagePlaysItsChannel)
{
    ASSERT_TRUE(publish(ogg, "vorbis", "/live.ogg", "Info Vorbis")) << node.log();
    const std::string id = channelId("Info Vorbis");
    ASSERT_EQ(id.size(), 32u);
    const std::string report = playInPage("/admin?page=chaninfo&id=" + id + "&relay=1");
    EXPECT_EQ(number(report, "players"), 1) << report;
    expectPlayedThroughTheRefresh(report, id);
}

}  // namespace
