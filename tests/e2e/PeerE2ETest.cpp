// Two real node processes on loopback joined as peers: the second bootstraps
// from the first, both keep the connection up with pings and pongs, and a
// channel an encoder publishes on the first shows in the second's XML report.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "NodeProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string get(uint16_t port, const std::string& path) { return askNode(port, "GET " + path + " HTTP/1.0\r\n\r\n"); }

// Polls until the answer to path contains part (bounded).
bool eventuallyContains(uint16_t port, const std::string& path, const std::string& part,
                        std::chrono::seconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (get(port, path).find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

bool eventuallyLogged(const NodeProcess& node, const std::string& part, std::chrono::seconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (node.log().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

const std::string common = "[Server]\r\nforceIP = 127.0.0.1\r\nserventBandwidth = 10000000\r\n";

TEST(PeerProcesses, ASecondNodeBootstrapsFromTheFirstAndSeesItsChannel)
{
    NodeProcess first(common + "[Privacy]\r\npassword = p33r\r\n");
    ASSERT_TRUE(first.start());
    NodeProcess second(common + "[Client]\r\nautoConnect = Yes\r\nlookupHost = 127.0.0.1:" +
                       std::to_string(first.port) + "\r\n");
    ASSERT_TRUE(second.start());

    const std::string firstHost = "127.0.0.1:" + std::to_string(first.port);
    const std::string secondHost = "127.0.0.1:" + std::to_string(second.port);
    // The handshake, then each side's first ping answered with the other's
    // listening address. (The second node's connect thread drops the first from
    // its host cache again, since a slot to it exists already: its bootstrap
    // connection. So the second's side is seen in its log.)
    EXPECT_TRUE(eventuallyContains(first.port, "/admin?cmd=viewxml", "<host ip=\"" + secondHost + "\" type=\"SERVENT\""))
        << first.log();
    EXPECT_TRUE(eventuallyLogged(second, "[GNET] pong: " + firstHost + " via " + firstHost)) << second.log();
    EXPECT_TRUE(eventuallyLogged(second, "packet in: PONG-ACCEPTED"));
    EXPECT_TRUE(eventuallyContains(second.port, "/admin?page=connections", "CONNECTED"));

    // A Shoutcast-style encoder publishes a channel on the first node.
    const std::string tone = readFile(VELMORAY_SOURCE_DIR "/tests/fixtures/media/tone.mp3");
    ASSERT_GT(tone.size(), 8000u);
    int encoder = connectLoopback(first.port);
    ASSERT_GE(encoder, 0);
    ASSERT_TRUE(sendText(encoder, "p33r\r\n"));
    ASSERT_TRUE(sendText(encoder, "icy-name:Peer Radio\r\nicy-br:128\r\n\r\n"));
    ASSERT_TRUE(sendText(encoder, tone));
    EXPECT_TRUE(eventuallyContains(second.port, "/admin?cmd=viewxml", "Peer&#x20;Radio")) << second.log();
    EXPECT_TRUE(eventuallyLogged(second, "broadcast-hit: 127.0.0.1"));
    ::close(encoder);

    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

}  // namespace
