// Channels the running executable fetches itself: an ICY stream reached
// through a PLS playlist and a redirect, a local file, sources that break in
// every way a server can, and URL channels saved and brought back by a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"
#include "support/TestHttpSource.h"

using namespace std::chrono_literals;
using Reply = TestHttpSource::Reply;

namespace {

const std::string mediaDir = std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/";

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

// Every byte but letters and digits escaped, as a browser sends a form value.
std::string formValue(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

const std::string fetched = "HTTP/1.0 302 Found\r\nLocation: /admin?page=mychans\r\n\r\n";

// The admin fetch form, from 127.0.0.1, which needs no login.
std::string fetch(const NodeProcess& node, const std::string& url, const std::string& more = "")
{
    return askNode(node.port, get("/admin?cmd=fetch&url=" + formValue(url) + more));
}

Reply liveStream(const std::string& audio, const std::string& name)
{
    Reply r;
    r.bytes = TestHttpSource::icyStream(audio, 8192, "LoopbackSong",
                                        {"icy-name: " + name, "icy-genre: Test", "icy-br: 32",
                                         "content-type: audio/mpeg"});
    // The stream goes on (the audio again and again) until the node hangs up.
    r.repeat = true;
    return r;
}

size_t countPath(TestHttpSource& http, const std::string& path)
{
    size_t n = 0;
    for (const std::string& p : http.paths()) n += p == path;
    return n;
}

bool logHas(const NodeProcess& node, const std::string& line) { return node.logged(line); }

class SourceNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        mp3 = TestHttpSource::readFile(mediaDir + "tone.mp3");
        ASSERT_GT(mp3.size(), 20000u) << "the MP3 fixture is missing";
    }

    TestHttpSource http;
    std::string mp3;
};

TEST_F(SourceNode, PlaylistRedirectAndIcyStreamBecomeABroadcast)
{
    NodeProcess node;
    ASSERT_TRUE(node.start()) << node.log();
    http.route("/radio.pls", Reply{TestHttpSource::pls({http.url("/moved")})});
    http.route("/moved", Reply{TestHttpSource::redirect(http.url("/live"))});
    http.route("/live", liveStream(mp3, "LoopbackRadio"));

    EXPECT_EQ(fetch(node, http.url("/radio.pls")), fetched);
    ASSERT_TRUE(http.waitForRequests(3)) << node.log();
    EXPECT_EQ(http.paths(), (std::vector<std::string>{"/radio.pls", "/moved", "/live"}));
    TestHttpSource::Request live = http.requests()[2];
    EXPECT_EQ(live.lines[0], "GET /live HTTP/1.1");
    EXPECT_TRUE(live.has("Host: 127.0.0.1:" + std::to_string(http.port)));
    EXPECT_TRUE(live.has("User-Agent: Velmoray/0.119D"));
    EXPECT_TRUE(live.has("icy-metadata:1"));

    // The MP3 reader picks the song title out of the ICY metadata; the status
    // report shows the channel under the server's name with that title.
    ASSERT_TRUE(waitUntil([&] { return logHas(node, "[CHAN] Ch.1 is MP3 - meta: 8192"); }, 20s)) << node.log();
    std::string status;
    EXPECT_TRUE(waitUntil(
        [&] {
            status = askNode(node.port, get("/admin?cmd=viewxml"));
            return status.find("LoopbackRadio") != std::string::npos &&
                   status.find("LoopbackSong") != std::string::npos;
        },
        20s))
        << status;
    EXPECT_TRUE(logHas(node, "[CHAN] Ch.1 started: " + http.url("/radio.pls")));
    EXPECT_TRUE(logHas(node, "[CHAN] Playlist: 1 URLs"));
    EXPECT_TRUE(logHas(node, "[CHAN] Ch.1 redirect: " + http.url("/live")));
    EXPECT_TRUE(logHas(node, "[CHAN] Fetch HTTP: icy-metaint:8192"));

    size_t at = status.find(" id=\"");
    ASSERT_NE(at, std::string::npos) << status;
    const std::string id = status.substr(at + 5, 32);

    // A player asking the node for the channel gets the fetched stream.
    bool closed = true;
    std::string played = askNode(node.port, get("/stream/" + id + ".mp3"), 2s, &closed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(played.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << played.substr(0, 300);
    EXPECT_NE(played.find("x-audiocast-name: LoopbackRadio\r\n"), std::string::npos) << played.substr(0, 300);
    size_t body = played.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // The audio without the server's metadata blocks: whole intervals of the file.
    std::string audio = played.substr(body + 4);
    ASSERT_GT(audio.size(), 8192u);
    EXPECT_NE(mp3.find(audio.substr(0, 8192)), std::string::npos);

    // A bump drops the source; the playlist goes on with its next entry, which
    // for a list of one is the same again.
    EXPECT_EQ(askNode(node.port, get("/admin?cmd=bump&id=" + id)).rfind("HTTP/1.0 302 Found", 0), 0u);
    EXPECT_TRUE(http.waitForRequests(5)) << node.log();
    EXPECT_EQ(http.paths(), (std::vector<std::string>{"/radio.pls", "/moved", "/live", "/moved", "/live"}));
    EXPECT_TRUE(logHas(node, "[EROR] Ch.1 error: Bumped"));

    // Stopping the channel ends its source and frees its slot.
    EXPECT_EQ(askNode(node.port, get("/admin?cmd=stop&id=" + id)).rfind("HTTP/1.0 302 Found", 0), 0u);
    EXPECT_TRUE(waitUntil(
        [&] {
            return askNode(node.port, get("/admin?cmd=viewxml")).find("LoopbackRadio") == std::string::npos;
        },
        20s));
    EXPECT_EQ(countPath(http, "/live"), 2u);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

// The length of the MPEG audio layer III frame whose header starts at p, or 0
// when no such header starts there.
size_t mp3FrameLength(const unsigned char* p)
{
    static const int bitrates[2][15] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
                                        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 1) return 0;
    const int version = (p[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
    const int kbits = bitrates[version == 3 ? 0 : 1][bitrateIndex];
    const int rate = rates[version][rateIndex];
    return size_t((version == 3 ? 144000 : 72000) * kbits / rate + ((p[2] >> 1) & 1));
}

// How many bytes of audio, from the first of two frames in a row on, are
// whole frames one after another.
size_t bytesInWholeFrames(const std::string& audio, size_t& start)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(audio.data());
    for (start = 0; start + 4 <= audio.size(); ++start) {
        size_t first = mp3FrameLength(bytes + start);
        if (first && start + first + 4 <= audio.size() && mp3FrameLength(bytes + start + first)) break;
    }
    size_t at = start;
    while (at + 4 <= audio.size()) {
        size_t length = mp3FrameLength(bytes + at);
        if (!length || at + length > audio.size()) break;
        at += length;
    }
    return at - start;
}

// ffmpeg serving HTTP (-listen 1) answers the node's HTTP/1.1 request in
// chunks, one frame each: the node reads the frames, never the chunk lines.
TEST_F(SourceNode, AChunkedAnswerReachesPlayersAsWholeFrames)
{
    ASSERT_TRUE(programAvailable("ffmpeg")) << "scripts/install-deps.sh test installs ffmpeg";
    NodeProcess node;
    ASSERT_TRUE(node.start()) << node.log();
    const std::string url = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/live.mp3";
    ChildProcess server;
    ASSERT_TRUE(server.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=60", "-c:a", "libmp3lame", "-b:a", "128k",
                              "-f", "mp3", "-listen", "1", url},
                             node.dir + "/ffmpeg-server.log"));
    // Until ffmpeg listens, the attempts fail and are tried again a second later.
    EXPECT_EQ(fetch(node, url, "&name=Chunked&type=MP3&bitrate=128"), fetched);
    ASSERT_TRUE(waitUntil([&] { return logHas(node, "[CHAN] Fetch HTTP: Transfer-Encoding: chunked"); }, 20s))
        << node.log();
    std::string status;
    ASSERT_TRUE(waitUntil(
        [&] {
            status = askNode(node.port, get("/admin?cmd=viewxml"));
            return status.find("name=\"Chunked\"") != std::string::npos;
        },
        20s))
        << status;
    size_t at = status.find("name=\"Chunked\" id=\"");
    ASSERT_NE(at, std::string::npos) << status;
    const std::string id = status.substr(at + 19, 32);

    std::string played = askNode(node.port, get("/stream/" + id + ".mp3"), 5s);
    size_t body = played.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << played.substr(0, 300);
    const std::string audio = played.substr(body + 4);
    ASSERT_GT(audio.size(), 16000u) << node.log();
    size_t start = 0;
    const size_t whole = bytesInWholeFrames(audio, start);
    // Frames from the first to the one the player's read cut short (418 bytes at most at 128 kbit/s).
    EXPECT_LT(start, 418u);
    EXPECT_GT(start + whole + 418, audio.size()) << "frames end at byte " << start + whole << " of " << audio.size();
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST_F(SourceNode, LocalFileIsReadAsMp3)
{
    NodeProcess node;
    ASSERT_TRUE(node.start()) << node.log();
    EXPECT_EQ(fetch(node, "file://" + mediaDir + "tone.mp3", "&name=Tone&bitrate=32"), fetched);
    EXPECT_TRUE(waitUntil([&] { return logHas(node, "[CHAN] Ch.1 is MP3 - meta: 0"); }, 20s)) << node.log();
    EXPECT_TRUE(logHas(node, "[CHAN] Channel source is FILE"));
    EXPECT_NE(askNode(node.port, get("/admin?cmd=viewxml")).find("Tone"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST_F(SourceNode, BrokenSourcesRetryWithoutDisturbingTheOthers)
{
    NodeProcess node;
    ASSERT_TRUE(node.start()) << node.log();
    http.route("/live", liveStream(mp3, "Steady"));
    // Headers that stop in the middle of a line.
    http.route("/truncated", Reply{"ICY 200 OK\r\nicy-name: Cut\r\nicy-metaint: 81"});
    // A metadata interval no stream could mean, then the connection drops.
    http.route("/absurd", Reply{TestHttpSource::response("200 OK", {"content-type: audio/mpeg",
                                                                    "icy-metaint: 99999999999"},
                                                         mp3.substr(0, 5000))});
    // A stream that breaks off after a few intervals, in the middle of audio.
    http.route("/drop", Reply{TestHttpSource::icyStream(mp3, 1000, "Short", {"content-type: audio/mpeg"})
                                  .substr(0, 4321)});
    http.route("/gone", Reply{TestHttpSource::response("404 Not Found", {})});

    EXPECT_EQ(fetch(node, http.url("/live"), "&name=Steady"), fetched);
    ASSERT_TRUE(waitUntil([&] { return logHas(node, "[CHAN] Ch.1 is MP3 - meta: 8192"); }, 20s)) << node.log();
    for (const char* path : {"/truncated", "/absurd", "/drop", "/gone"})
        EXPECT_EQ(fetch(node, http.url(path)), fetched) << path;

    // Each broken source fails, pauses a second and is fetched again.
    for (const char* path : {"/truncated", "/absurd", "/drop", "/gone"})
        EXPECT_TRUE(waitUntil([&] { return countPath(http, path) >= 3; }, 30s)) << path << "\n" << node.log();
    for (const char* line : {"[EROR] Ch.2 error: Closed on read", "[EROR] Ch.3 error: Closed on read",
                             "[EROR] Ch.4 error: Closed on read", "[EROR] Ch.5 error: Bad HTTP connect",
                             "[EROR] HTTP response: HTTP/1.0 404"})
        EXPECT_TRUE(logHas(node, line)) << line;
    EXPECT_TRUE(logHas(node, "[CHAN] Ch.3 is MP3 - meta: 2147483647"));

    // Meanwhile the steady channel kept its one connection, and the node serves.
    EXPECT_EQ(countPath(http, "/live"), 1u);
    EXPECT_EQ(node.log().find("Ch.1 error"), std::string::npos);
    std::string status = askNode(node.port, get("/admin?cmd=viewxml"));
    EXPECT_NE(status.find("Steady"), std::string::npos) << status;
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST_F(SourceNode, UrlChannelsComeBackAfterARestart)
{
    http.route("/live", liveStream(mp3, "Kept"));
    std::string saved;
    {
        NodeProcess first;
        ASSERT_TRUE(first.start()) << first.log();
        EXPECT_EQ(fetch(first, http.url("/live"), "&name=Kept&genre=Saved"), fetched);
        ASSERT_TRUE(http.waitForRequests(1));
        ASSERT_TRUE(waitUntil([&] { return logHas(first, "[CHAN] Ch.1 is MP3 - meta: 8192"); }, 20s))
            << first.log();
        EXPECT_EQ(first.stop(SIGTERM), 0);

        // The settings file keeps the channel as a section of its own.
        std::string ini = readFile(first.settingsFile());
        size_t from = ini.find("[RelayChannel]");
        size_t to = ini.find("[End]", from);
        ASSERT_NE(from, std::string::npos) << ini;
        ASSERT_NE(to, std::string::npos) << ini;
        saved = ini.substr(from, to + 5 - from) + "\r\n";
    }
    EXPECT_NE(saved.find("sourceURL = " + http.url("/live")), std::string::npos) << saved;

    NodeProcess second(saved);
    ASSERT_TRUE(second.start()) << second.log();
    EXPECT_TRUE(http.waitForRequests(2)) << second.log();
    EXPECT_TRUE(waitUntil([&] { return logHas(second, "[CHAN] Ch.1 is MP3 - meta: 8192"); }, 20s))
        << second.log();
    std::string status = askNode(second.port, get("/admin?cmd=viewxml"));
    EXPECT_NE(status.find("Kept"), std::string::npos) << status;
    EXPECT_EQ(second.stop(SIGTERM), 0);
}

}  // namespace
