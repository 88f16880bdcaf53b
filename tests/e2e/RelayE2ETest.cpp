// Channels carried from node to node by real processes on loopback: an ffmpeg
// encoder publishes on one node, ffmpeg players ask other nodes, which search
// the network, relay the channel from whoever carries it and serve it; a relay
// whose upstream is killed moves on, and a bump moves it to another upstream.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NodeProcess.h"
#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "support/ChildProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const password = "r3lay-e2e";
const char* const broadcastId = "00112233445566778899AABBCCDDEEFF";

std::string get(const NodeProcess& node, const std::string& path)
{
    return askNode(node.port, "GET " + path + " HTTP/1.0\r\n\r\n", 10s);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    return waitUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

bool logShows(const NodeProcess& node, const std::string& part) { return node.log().find(part) != std::string::npos; }

int countIn(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Decoded audio, 16-bit mono at 8 kHz.
struct Decoded {
    std::vector<int16_t> samples;
    // Loud enough to be the tone, over at least that many seconds.
    bool isTone(double seconds) const
    {
        if (samples.size() < size_t(8000 * seconds)) return false;
        double energy = 0;
        for (int16_t s : samples) energy += double(s) * s;
        return energy / double(samples.size()) > 500.0 * 500.0;
    }
    double seconds() const { return double(samples.size()) / 8000.0; }
};

Decoded decodedFile(const std::string& path)
{
    Decoded d;
    std::string bytes = readFile(path);
    d.samples.resize(bytes.size() / 2);
    if (!d.samples.empty()) std::memcpy(d.samples.data(), bytes.data(), d.samples.size() * 2);
    return d;
}

// Settings every node of these tests shares: its address as others see it,
// logging, no bandwidth cap, and a password for the admin pages.
std::string nodeSettings(const std::string& extraServer, const std::string& client)
{
    return "[Server]\r\nforceIP = 127.0.0.1\r\nserventBandwidth = 10000000\r\n" + extraServer +
           "[Privacy]\r\npassword = " + password + "\r\n[Broadcast]\r\nbroadcastID = " + broadcastId + "\r\n" +
           "[Client]\r\n" + client;
}

std::string bootstrapFrom(const NodeProcess& node)
{
    return "autoConnect = Yes\r\nlookupHost = " + hostOf(node) + "\r\n";
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(programAvailable("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps.sh test"; }
    void TearDown() override
    {
        for (auto& p : players) p->stop();
        encoder.stop();
    }

    // ffmpeg publishing a 440 Hz tone on the node in real time.
    bool startEncoder(const NodeProcess& node, int seconds)
    {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                         "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                                         "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-content_type",
                                         "audio/mpeg", "-ice_name", channelName, "-legacy_icecast", "1",
                                         "icecast://source:" + std::string(password) + "@" + hostOf(node) + mount};
        return encoder.start(args, node.dir + "/encoder.log");
    }

    // ffmpeg playing the channel from the node for that many seconds into a
    // file of raw samples; it reconnects by itself when the stream breaks.
    std::string startPlayer(const NodeProcess& node, int seconds)
    {
        std::string out = node.dir + "/played-" + std::to_string(players.size()) + ".raw";
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                         "-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "2",
                                         "-t", std::to_string(seconds), "-i",
                                         "http://" + hostOf(node) + "/stream/" + id + ".mp3",
                                         "-f", "s16le", "-ac", "1", "-ar", "8000",
                                         // written as decoded, so the test can follow it while it plays
                                         "-flush_packets", "1", out};
        players.push_back(std::make_unique<ChildProcess>());
        players.back()->start(args, out + ".log");
        return out;
    }

    // The channel as the node's channel page shows it, with its upstream.
    bool showsUpstream(const NodeProcess& node, const NodeProcess& upstream)
    {
        // The source cell of the channel's info page names the upstream host.
        return get(node, "/admin?page=chaninfo&id=" + id + "&relay=1").find(":<br>" + hostOf(upstream)) !=
               std::string::npos;
    }

    const std::string channelName = "Relay E2E";
    const std::string mount = "/relay.mp3";
    const std::string id = channelIdFor(broadcastId, channelName, mount);
    ChildProcess encoder;
    std::vector<std::unique_ptr<ChildProcess>> players;
};

// A chain A - B - C: A broadcasts; its hits travel one hop and it takes one
// peer, so C knows only B. A player on C makes C find B's relay of A and
// relay it in turn.
TEST_F(Relay, ChainCarriesTheToneThroughTwoRelays)
{
    NodeProcess a(nodeSettings("maxIncoming = 1\r\n", "minBroadcastTTL = 1\r\nmaxBroadcastTTL = 1\r\n"));
    ASSERT_TRUE(a.start());
    NodeProcess b(nodeSettings("", bootstrapFrom(a)));
    ASSERT_TRUE(b.start());
    NodeProcess c(nodeSettings("", bootstrapFrom(b) + "queryTTL = 1\r\n"));
    ASSERT_TRUE(c.start());

    ASSERT_TRUE(startEncoder(a, 120));
    ASSERT_TRUE(eventually([&] { return logShows(a, "[CHAN] Channel started: " + channelName); })) << a.log();
    // B hears of A's channel, and a player on B starts B's relay.
    ASSERT_TRUE(eventually([&] { return logShows(b, "got hit " + id); })) << b.log();
    std::string onB = startPlayer(b, 90);
    ASSERT_TRUE(eventually([&] { return logShows(b, "[CHAN] Ch.1 Ready"); })) << b.log();

    // The player on C: C has never heard of the channel until it asks.
    const auto asked = Clock::now();
    std::string onC = startPlayer(c, 60);
    ASSERT_TRUE(eventually([&] { return logShows(c, "[CHAN] Ch.1 Ready"); })) << c.log();
    const double joinSeconds = std::chrono::duration<double>(Clock::now() - asked).count();
    EXPECT_TRUE(logShows(c, "[CHAN] Ch.1 connect to 127.0.0.1")) << c.log();
    EXPECT_TRUE(eventually([&] { return showsUpstream(c, b); })) << get(c, "/admin?page=chaninfo&id=" + id + "&relay=1");
    EXPECT_TRUE(eventually([&] { return showsUpstream(b, a); })) << get(b, "/admin?page=chaninfo&id=" + id + "&relay=1");
    std::printf("[ figure ] chain join on C (player asked to relay ready): %.2f s\n", joinSeconds);

    // Audio crosses both relays.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(decodedFile(onC).isTone(5)) << decodedFile(onC).samples.size();

    EXPECT_EQ(c.stop(SIGTERM), 0);
    EXPECT_EQ(a.stop(SIGTERM), 0);
}

// C relays from A, the only host it knows. B comes later and announces its
// relay two hops far, so C hears of it. The admin bump on C drops A, and C
// moves to B. Then B is killed: C drops B, searches again and goes back to A.
TEST_F(Relay, BumpMovesTheRelayAndItSurvivesTheDeathOfItsUpstream)
{
    NodeProcess a(nodeSettings("", ""));
    ASSERT_TRUE(a.start());
    NodeProcess c(nodeSettings("", bootstrapFrom(a)));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(eventually([&] { return logShows(c, "pong: " + hostOf(a) + " via " + hostOf(a)); })) << c.log();

    ASSERT_TRUE(startEncoder(a, 150));
    ASSERT_TRUE(eventually([&] { return logShows(a, "[CHAN] Channel started: " + channelName); })) << a.log();
    std::string onC = startPlayer(c, 100);
    ASSERT_TRUE(eventually([&] { return logShows(c, "[CHAN] Ch.1 Ready"); })) << c.log();
    ASSERT_TRUE(eventually([&] { return showsUpstream(c, a); })) << get(c, "/admin?page=chaninfo&id=" + id + "&relay=1");

    NodeProcess b(nodeSettings("", bootstrapFrom(a) + "minBroadcastTTL = 2\r\n"));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(eventually([&] { return logShows(b, "got hit " + id); })) << b.log();
    startPlayer(b, 90);
    ASSERT_TRUE(eventually([&] { return logShows(b, "[CHAN] Ch.1 Ready"); })) << b.log();
    ASSERT_TRUE(eventually([&] { return get(c, "/admin?page=chaninfo&id=" + id).find(hostOf(b)) != std::string::npos; }))
        << get(c, "/admin?page=chaninfo&id=" + id);

    get(c, "/admin?cmd=bump&id=" + id);
    ASSERT_TRUE(eventually([&] { return logShows(c, "[EROR] Ch.1 aborted: Bumped"); })) << c.log();
    ASSERT_TRUE(eventually([&] { return countIn(c.log(), "[CHAN] Ch.1 Ready") >= 2; })) << c.log();
    EXPECT_TRUE(eventually([&] { return showsUpstream(c, b); })) << get(c, "/admin?page=chaninfo&id=" + id + "&relay=1");

    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(decodedFile(onC).isTone(3));

    // B dies at once; C's relay breaks, drops B and goes back to A, which
    // answers C's new search.
    const size_t playedBefore = decodedFile(onC).samples.size();
    const auto killed = Clock::now();
    ASSERT_EQ(b.stop(SIGKILL), SIGKILL);
    ASSERT_TRUE(eventually([&] { return countIn(c.log(), "[CHAN] Ch.1 Ready") >= 3; }, 60s))
        << c.log() << "\nplayer: " << readFile(onC + ".log");
    const double gap = std::chrono::duration<double>(Clock::now() - killed).count();
    std::printf("[ figure ] upstream death: relay on C ready again after %.2f s\n", gap);
    EXPECT_TRUE(eventually([&] { return showsUpstream(c, a); })) << get(c, "/admin?page=chaninfo&id=" + id + "&relay=1");

    // A new player on C hears the tone again. The player that was listening
    // through the kill is followed as a figure: whether it went on (or came
    // back by itself) depends on where in the packets the new upstream starts.
    std::string fresh = startPlayer(c, 20);
    EXPECT_TRUE(eventually([&] { return decodedFile(fresh).isTone(3); }, 30s)) << readFile(fresh + ".log");
    std::this_thread::sleep_for(4s);
    const Decoded all = decodedFile(onC);
    const double after = double(all.samples.size() - std::min(all.samples.size(), playedBefore)) / 8000.0;
    std::printf("[ figure ] upstream death: the player on C through the kill decoded %.1f s before it, %.1f s after it\n",
                double(playedBefore) / 8000.0, after);
}

}  // namespace
