// The HTTP side over IPv6, with curl and ffmpeg on the IPv6 loopback: the
// admin pages and reports (no login from ::1, this machine), an encoder
// publishing, a player and a playlist that leads back over IPv6, the access
// log naming ::1, filters that take IPv6 addresses; and the peer protocol,
// which stays IPv4, refusing a peer that comes over IPv6.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

const char* const password = "e2e-v6";

class OverIPv6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
        for (const char* program : {"ffmpeg", "curl"})
            ASSERT_TRUE(programAvailable(program)) << program << " is missing: run scripts/install-deps.sh test";
        ASSERT_TRUE(node.start()) << node.log();
    }

    std::string url6(const std::string& path) const { return "http://[::1]:" + std::to_string(node.port) + path; }
    std::string url4(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(node.port) + path; }
    std::string file(const std::string& name) const { return node.dir + "/" + name; }

    // curl's status code; the body is kept in name.
    std::string curl(const std::string& address, const std::string& name, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"curl", "-g", "-s", "-o", file(name), "-w", "%{http_code}"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(address);
        const std::string out = file(name + ".status");
        runProgram(args, out, 30s);
        return readFile(out);
    }

    NodeProcess node{std::string("[Server]\r\naccessLog = access.log\r\n[Privacy]\r\npassword = ") + password + "\r\n"};
    ChildProcess encoder;
};

TEST_F(OverIPv6, PlayersEncodersAndTheAdminPagesComeOverIPv6AndPeersDoNot)
{
    // The admin pages and reports, with no login from ::1.
    EXPECT_EQ(curl(url6("/admin?page=index"), "index"), "200");
    EXPECT_NE(readFile(file("index")).find("<b>Information</b>"), std::string::npos) << readFile(file("index"));
    EXPECT_EQ(curl(url6("/admin?cmd=viewxml"), "xml"), "200");
    EXPECT_NE(readFile(file("xml")).find("<velmoray"), std::string::npos);
    EXPECT_EQ(curl(url6("/metrics"), "metrics"), "200");
    EXPECT_NE(readFile(file("metrics")).find("velmoray_"), std::string::npos);

    // An encoder over IPv6.
    ASSERT_TRUE(encoder.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=60", "-c:a", "libmp3lame", "-b:a", "128k",
                               "-f", "mp3", "-content_type", "audio/mpeg", "-ice_name", "Over Six",
                               std::string("icecast://source:") + password + "@[::1]:" + std::to_string(node.port) +
                                   "/six.mp3"},
                              file("ffmpeg.log")));
    ASSERT_TRUE(waitUntil([&] { return node.log().find("Channel started: Over Six") != std::string::npos; }, 20s))
        << node.log() << readFile(file("ffmpeg.log"));

    // A player over IPv6, and a playlist whose entries lead back the same way.
    EXPECT_EQ(curl(url6("/six.mp3"), "played", {"-m", "2"}), "200");
    EXPECT_GT(std::filesystem::file_size(file("played")), 16000u);
    const std::string xml = askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(xml, m, std::regex("<channel name=\"Over&#x20;Six\" id=\"([0-9A-F]{32})\""))) << xml;
    const std::string id = m[1];
    EXPECT_EQ(curl(url6("/pls/" + id + ".pls"), "playlist"), "200");
    EXPECT_NE(readFile(file("playlist")).find("http://[::1]:" + std::to_string(node.port) + "/stream/" + id),
              std::string::npos)
        << readFile(file("playlist"));

    // The access log names the IPv6 client.
    EXPECT_TRUE(waitUntil([&] {
        return readFile(file("access.log")).find("::1 - - [") != std::string::npos &&
               readFile(file("access.log")).find("\"GET /six.mp3 HTTP/1.1\" 200 ") != std::string::npos;
    })) << readFile(file("access.log"));

    // A peer over IPv6 is refused: the peer protocol is IPv4.
    const int peer = connectLoopbackIPv6(node.port);
    ASSERT_GE(peer, 0);
    sendText(peer, "VELMORAY CONNECT/0.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(peer), "HTTP/1.0 403 Forbidden\r\n\r\n");
    ::close(peer);
    EXPECT_EQ(curl(url6("/channel/" + id), "relay", {"-m", "5"}), "403");

    // Filters take IPv6 addresses: banned, ::1 is refused while 127.0.0.1 is served.
    const std::string form =
        "/admin?cmd=apply&filt_ip0=255.255.255.255&filt_nw0=1&filt_ip1=127.0.0.1&filt_pr1=1&filt_nw1=1&filt_di1=1"
        "&filt_ip2=%3A%3A1%2F128&filt_bn2=1&filt_nw2=1&logErrors=1&allowHTML1=1&allowData1=1&allowServent1=1"
        "&allowBroadcast1=1&allowBroadcast2=1";
    EXPECT_EQ(curl(url4(form), "apply"), "302");
    EXPECT_NE(readFile(node.settingsFile()).find("ip = ::1\r\n"), std::string::npos) << readFile(node.settingsFile());
    EXPECT_EQ(curl(url6("/admin?page=index"), "banned"), "401");
    EXPECT_EQ(curl(url6("/six.mp3"), "banned-player", {"-m", "2"}), "401");
    EXPECT_EQ(curl(url4("/admin?page=index"), "still"), "200");
}

}  // namespace
