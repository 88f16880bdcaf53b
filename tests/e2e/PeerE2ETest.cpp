// Real node processes on loopback joined as peers: a second node bootstraps
// from the first and sees its channel; a chain of three carries announcements,
// queries and hits through its middle node; a root steers its bootstrapping
// peers and refuses strangers; hostile peers written by hand harm only their
// own connections.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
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

namespace {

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

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
{
    return waitUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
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

// ---- A peer written by hand, speaking the handshake and packets over loopback ----

struct WirePacket {
    uint8_t function = 0, ttl = 0, hops = 0;
    std::string id;  // 16 bytes
    std::string payload;
};

std::string newPacketId()
{
    static std::mt19937 random(std::random_device{}());
    std::string id(16, '\0');
    for (int i = 0; i < 12; ++i) id[size_t(i)] = char(random());
    for (int i = 0; i < 4; ++i) id[12 + size_t(i)] = char(uint8_t(4509u >> (8 * i)));
    return id;
}

std::string wireOf(uint8_t function, const std::string& id, const std::string& payload, uint8_t ttl = 5, uint8_t hops = 0,
                   uint32_t announced = UINT32_MAX)
{
    uint32_t length = announced == UINT32_MAX ? uint32_t(payload.size()) : announced;
    std::string out = id;
    out += char(function);
    out += char(ttl);
    out += char(hops);
    for (int i = 0; i < 4; ++i) out += char(uint8_t(length >> (8 * i)));
    return out + payload;
}

std::string textQueryPayload(const std::string& text) { return std::string(2, '\0') + text + std::string(1, '\0'); }

class HandPeer {
public:
    ~HandPeer()
    {
        if (fd >= 0) ::close(fd);
    }

    // Connects and sends the handshake; status receives the node's first line.
    // On 200 the peer answers and is ready for packets.
    bool connect(uint16_t port, const std::string& agent = "Velmoray/0.119D", const std::string& extra = "")
    {
        fd = connectLoopback(port);
        if (fd < 0) return false;
        std::string nodeId = toHex(newPacketId());
        if (!sendText(fd, "VELMORAY CONNECT/0.1\r\nUser-Agent: " + agent + "\r\nx-velmoray-subnet: velmoray\r\nx-velmoray-id: " +
                              nodeId + "\r\nx-velmoray-os: Linux-Dynamic\r\n" + extra + "\r\n"))
            return false;
        status = readLine(5s);
        for (std::string line = status; !line.empty();) {
            line = readLine(5s);
            headers += line + "\n";
        }
        if (status.find(" 200 ") == std::string::npos) return false;
        return sendText(fd, "GNUTELLA/0.6 200 OK\r\n\r\n");
    }

    bool send(const std::string& wire) { return sendText(fd, wire); }

    // The next whole packet, or false at the deadline or when the node hangs up.
    bool next(WirePacket& p, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string header;
        if (!readBytes(header, 23, deadline)) return false;
        p.id = header.substr(0, 16);
        p.function = uint8_t(header[16]);
        p.ttl = uint8_t(header[17]);
        p.hops = uint8_t(header[18]);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(uint8_t(header[19 + size_t(i)])) << (8 * i);
        if (length > 2000) return false;
        p.payload.clear();
        return readBytes(p.payload, length, deadline);
    }

    // Reads packets for a while; every one is kept.
    std::vector<WirePacket> readFor(std::chrono::milliseconds limit)
    {
        std::vector<WirePacket> all;
        auto deadline = std::chrono::steady_clock::now() + limit;
        WirePacket p;
        while (std::chrono::steady_clock::now() < deadline &&
               next(p, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
            all.push_back(p);
        return all;
    }

    // Whether the node closes the connection within the limit (what it sends meanwhile is read and dropped).
    bool closedWithin(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    std::string status, headers;
    int fd = -1;

private:
    static std::string toHex(const std::string& bytes)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    bool readBytes(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline)
    {
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, int(left.count())) <= 0) return false;
            char buffer[4096];
            ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buffer, size_t(got));
        }
        return true;
    }

    std::string readLine(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        std::string c;
        while (readBytes(c, 1, deadline)) {
            if (c == "\n") break;
            if (c != "\r") line += c;
            c.clear();
        }
        return line;
    }
};

int countIn(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A hit ends with the id of the query it answers.
bool answers(const WirePacket& hit, const std::string& queryId)
{
    return hit.function == 0x81 && hit.payload.size() >= 16 && hit.payload.substr(hit.payload.size() - 16) == queryId;
}

// The announcing host of a hit, as "a.b.c.d:port".
std::string hitHost(const WirePacket& hit)
{
    if (hit.payload.size() < 7) return "";
    const auto* p = reinterpret_cast<const unsigned char*>(hit.payload.data());
    return std::to_string(p[3]) + "." + std::to_string(p[4]) + "." + std::to_string(p[5]) + "." + std::to_string(p[6]) +
           ":" + std::to_string(p[1] | p[2] << 8);
}

// ffmpeg publishing a tone on the node in real time, as an Icecast source in SOURCE mode.
bool startEncoder(ChildProcess& encoder, const NodeProcess& node, const std::string& name, const std::string& mount,
                  const std::string& password, int seconds)
{
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                     "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                                     "-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3", "-content_type",
                                     "audio/mpeg", "-ice_name", name, "-legacy_icecast", "1",
                                     "icecast://source:" + password + "@127.0.0.1:" + std::to_string(node.port) + mount};
    return encoder.start(args, node.dir + "/encoder.log");
}

const char* const chainBroadcastId = "00112233445566778899AABBCCDDEEFF";

// A chain A - B - C: A takes one peer (B) and announces two hops far, so C,
// which bootstraps from B, knows A only through B.
TEST(PeerProcesses, AChainCarriesAnnouncementsQueriesAndHitsThroughTheMiddleNode)
{
    ASSERT_TRUE(programAvailable("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps.sh test";
    const std::string password = "ch41n";
    const std::string shared = common + "[Privacy]\r\npassword = " + password + "\r\n[Broadcast]\r\nbroadcastID = " +
                               chainBroadcastId + "\r\n";
    NodeProcess a(shared + "[Server]\r\nmaxIncoming = 1\r\n[Client]\r\nminBroadcastTTL = 2\r\nmaxBroadcastTTL = 2\r\n");
    ASSERT_TRUE(a.start());
    NodeProcess b(shared + "[Client]\r\nautoConnect = Yes\r\nlookupHost = " + hostOf(a) + "\r\n");
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(eventuallyLogged(b, "pong: " + hostOf(a) + " via " + hostOf(a))) << b.log();
    NodeProcess c(shared + "[Client]\r\nautoConnect = Yes\r\nlookupHost = " + hostOf(b) + "\r\n");
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(eventuallyLogged(c, "pong: " + hostOf(b) + " via " + hostOf(b))) << c.log();

    // The channel from the encoder on A is announced to B, and by B to C.
    const std::string name = "Chain Radio", mount = "/chain.mp3", id = channelIdFor(chainBroadcastId, name, mount);
    ChildProcess encoder;
    ASSERT_TRUE(startEncoder(encoder, a, name, mount, password, 90));
    ASSERT_TRUE(eventuallyLogged(c, "got hit " + id + " " + name, 30s)) << c.log();
    EXPECT_TRUE(eventuallyLogged(b, "broadcast-hit: 127.0.0.1")) << b.log();
    std::string report = get(c.port, "/admin?cmd=viewxml");
    size_t found = report.find("<channels_found");
    ASSERT_NE(found, std::string::npos) << report;
    EXPECT_NE(report.find("Chain&#x20;Radio", found), std::string::npos) << report;
    EXPECT_NE(report.find(hostOf(a), found), std::string::npos) << "A is the channel's host:\n" << report;
    // The channels page lists it, one hit two hops away; its hosts are on the channel's page.
    std::string page = get(c.port, "/admin?page=chans");
    EXPECT_TRUE(page.find("Chain&#x20;Radio") != std::string::npos || page.find("Chain Radio") != std::string::npos)
        << page;
    EXPECT_NE(page.find("[2/2]"), std::string::npos) << page;
    std::string info = get(c.port, "/admin?page=chaninfo&id=" + id);
    EXPECT_NE(info.find(hostOf(a)), std::string::npos) << info;

    // A text query entering at C with the channel's 32-digit id: A answers, the
    // hit comes back along the query's path, through B and C.
    HandPeer asker;
    ASSERT_TRUE(asker.connect(c.port)) << asker.status << "\n" << c.log();
    const std::string queryId = newPacketId();
    ASSERT_TRUE(asker.send(wireOf(0x80, queryId, textQueryPayload(id), 5)));
    bool answered = false;
    for (const WirePacket& p : asker.readFor(10s)) {
        if (!answers(p, queryId)) continue;
        answered = true;
        EXPECT_EQ(hitHost(p), hostOf(a));
        EXPECT_EQ(p.hops, 2) << "relayed by B and by C";
    }
    EXPECT_TRUE(answered) << c.log();
    EXPECT_TRUE(eventuallyLogged(a, "query STR: " + id + " : found 1")) << a.log();
    EXPECT_TRUE(eventuallyLogged(b, "route-hit: 127.0.0.1")) << b.log();

    // C's own XML query: its hit lists are cleared (a new search), then a
    // player asks C for the channel, which C now has to look for.
    get(c.port, "/admin?cmd=find&name=elsewhere");
    int player = connectLoopback(c.port);
    ASSERT_GE(player, 0);
    ASSERT_TRUE(sendText(player, "GET /stream/" + id + ".mp3 HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(eventuallyLogged(c, "Querying network: ")) << c.log();
    EXPECT_TRUE(eventuallyLogged(a, "query XML: ")) << a.log();
    EXPECT_TRUE(eventuallyLogged(c, "self-hit: 127.0.0.1")) << c.log();
    EXPECT_GE(countIn(b.log(), "route-hit: 127.0.0.1"), 2) << b.log();
    ::close(player);

    encoder.stop();
    EXPECT_EQ(c.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
    EXPECT_EQ(a.stop(SIGTERM), 0);
}

// A root that already has enough connections: a bootstrapping peer gets the
// pong-only loop and the root's steering headers, which it obeys; a peer of
// another network and peers outside the version window are refused.
TEST(PeerProcesses, ARootSteersItsBootstrappingPeersAndRefusesStrangers)
{
    // Cached hosts on loopback where nothing listens: the peer tries them and fails.
    std::string hosts;
    const long now = long(std::time(nullptr));
    for (int i = 1; i <= 3; ++i)
        hosts += "[Host]\r\ntype = SERVENT\r\naddress = 127.0.2." + std::to_string(i) + ":9\r\ntime = " +
                 std::to_string(now) + "\r\n[End]\r\n";
    NodeProcess root(common + "isRoot = 1\r\nminConnected = 0\r\nrootMsg = WelcomeFromTheRoot\r\n"
                     "[Client]\r\nminBroadcastTTL = 2\r\nmaxBroadcastTTL = 5\r\nrelayBroadcast = 120\r\n"
                     "[Debug]\r\nuseFlowControl = No\r\n" + hosts);
    ASSERT_TRUE(root.start());
    NodeProcess peer(common + "[Client]\r\nautoConnect = Yes\r\nlookupHost = " + hostOf(root) + "\r\n");
    ASSERT_TRUE(peer.start());

    // The root answers the peer's ping with eight pongs of its cached hosts and
    // ends the connection at the peer's pong to its own ping.
    EXPECT_TRUE(eventuallyLogged(root, "Sent 8 pongs to 127.0.0.1:")) << root.log();
    EXPECT_TRUE(eventually([&] { return root.logged("[GNET] pong: " + hostOf(peer)); })) << root.log();
    EXPECT_TRUE(eventuallyContains(peer.port, "/admin?cmd=viewxml", "<host ip=\"127.0.2.3:9\" type=\"SERVENT\"")) << peer.log();
    // The peer obeys the root's headers: the message on its pages, and the
    // flow control, TTL bounds and relay interval in its settings.
    EXPECT_TRUE(eventuallyContains(peer.port, "/admin?page=index", "WelcomeFromTheRoot")) << peer.log();
    get(peer.port, "/admin?cmd=save");
    std::string saved = readFile(peer.settingsFile());
    for (const char* line : {"minBroadcastTTL = 2", "maxBroadcastTTL = 5", "relayBroadcast = 120", "useFlowControl = No"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;

    // A peer that only pings is sent 8 pongs each time and let go after its sixth packet.
    HandPeer pinger;
    ASSERT_TRUE(pinger.connect(root.port)) << pinger.status;
    EXPECT_NE(pinger.headers.find("x-velmoray-msg: WelcomeFromTheRoot"), std::string::npos) << pinger.headers;
    std::string pings;
    for (int i = 0; i < 6; ++i) pings += wireOf(0x00, newPacketId(), "", 7);
    ASSERT_TRUE(pinger.send(pings));
    int pongs = 0;
    for (const WirePacket& p : pinger.readFor(5s)) pongs += p.function == 0x01;
    EXPECT_EQ(pongs, 6 * 8);
    EXPECT_TRUE(pinger.closedWithin(2s));

    // Strangers: another network, versions outside "0.117B".."0.119F".
    const struct {
        const char* agent;
        const char* extra;
        const char* status;
    } cases[] = {
        {"Velmoray/0.119D", "x-velmoray-networkid: 0123456789ABCDEF0123456789ABCDEF\r\n", " 503 "},
        {"Velmoray/0.117A", "", " 403 "},
        {"Velmoray/0.120", "", " 403 "},
        {"Velmoray/0.118A", "", " 200 "},
    };
    for (const auto& c : cases) {
        HandPeer stranger;
        stranger.connect(root.port, c.agent, c.extra);
        EXPECT_NE(stranger.status.find(c.status), std::string::npos) << c.agent << " " << c.extra << ": " << stranger.status;
    }

    EXPECT_EQ(peer.stop(SIGTERM), 0);
    EXPECT_EQ(root.stop(SIGTERM), 0);
}

// Hostile peers, each on its own connection to a node that also has a good
// peer: only the connection that misbehaves suffers. (A silent peer's
// 60-second drop is tested on the fake clock.)
TEST(PeerProcesses, HostilePeersHarmOnlyTheirOwnConnections)
{
    NodeProcess node(common + "[Privacy]\r\npassword = p33r\r\n");
    ASSERT_TRUE(node.start());
    NodeProcess good(common + "[Client]\r\nautoConnect = Yes\r\nlookupHost = " + hostOf(node) + "\r\n");
    ASSERT_TRUE(good.start());
    ASSERT_TRUE(eventuallyLogged(good, "pong: " + hostOf(node) + " via " + hostOf(node))) << good.log();

    const std::string tone = readFile(VELMORAY_SOURCE_DIR "/tests/fixtures/media/tone.mp3");
    int encoder = connectLoopback(node.port);
    ASSERT_GE(encoder, 0);
    ASSERT_TRUE(sendText(encoder, "p33r\r\n"));
    ASSERT_TRUE(sendText(encoder, "icy-name:Hostile Test\r\nicy-br:128\r\n\r\n"));
    ASSERT_TRUE(sendText(encoder, tone));
    ASSERT_TRUE(eventuallyContains(good.port, "/admin?cmd=viewxml", "Hostile&#x20;Test")) << good.log();

    // 2001 payload bytes announced and sent: skipped whole, and the ping after them is answered.
    HandPeer oversized;
    ASSERT_TRUE(oversized.connect(node.port)) << oversized.status;
    const std::string pingId = newPacketId();
    ASSERT_TRUE(oversized.send(wireOf(0x80, newPacketId(), std::string(2001, 'q'), 5)));
    ASSERT_TRUE(oversized.send(wireOf(0x00, pingId, "", 3)));
    bool ponged = false;
    for (const WirePacket& p : oversized.readFor(4s)) ponged |= p.function == 0x01 && p.id == pingId;
    EXPECT_TRUE(ponged);
    EXPECT_TRUE(eventuallyLogged(node, "[EROR] Bad packet")) << node.log();

    // A hit whose XML is malformed: that connection, and only it, is closed.
    HandPeer malformed;
    ASSERT_TRUE(malformed.connect(node.port)) << malformed.status;
    std::string hit = std::string("\x01\x90\x1b\xcb\x00\x71\x32\x01\0\0\0", 11) + std::string("\x03\0\0\0\x60\0\x0c\0", 8) +
                      std::string(1, '\0') + "<?xml ?></channel>" + std::string(1, '\0');
    ASSERT_TRUE(malformed.send(wireOf(0x81, newPacketId(), hit, 3)));
    EXPECT_TRUE(malformed.closedWithin(5s));
    EXPECT_TRUE(eventuallyLogged(node, "Servent closed: Unexpected end tag")) << node.log();

    // A ping flood: read at the connection's own pace, broadcast or dropped,
    // while the rest of the node goes on.
    HandPeer flooder;
    ASSERT_TRUE(flooder.connect(node.port)) << flooder.status;
    std::string flood;
    for (int i = 0; i < 300; ++i) flood += wireOf(0x00, newPacketId(), "", 7);
    ASSERT_TRUE(flooder.send(flood));

    // One query fifty times, while the flood is read: answered once.
    HandPeer stormy;
    ASSERT_TRUE(stormy.connect(node.port)) << stormy.status;
    const std::string queryId = newPacketId();
    std::string storm;
    for (int i = 0; i < 50; ++i) storm += wireOf(0x80, queryId, textQueryPayload("Hostile Test"), 3);
    ASSERT_TRUE(stormy.send(storm));
    int hits = 0;
    for (const WirePacket& p : stormy.readFor(4s)) hits += answers(p, queryId);
    EXPECT_EQ(hits, 1);
    EXPECT_TRUE(eventually([&] { return countIn(node.log(), "packet in: QUERY-DUPLICATE") >= 49; })) << node.log();

    // Every flood ping was handled, and the good peer and the oversized peer's
    // connection are still up.
    EXPECT_TRUE(eventually([&] { return countIn(node.log(), "packet in: PING-") >= 300; }, 30s));
    std::string connections = get(node.port, "/admin?page=connections");
    EXPECT_GE(countIn(connections, "CONNECTED"), 3) << connections;
    EXPECT_TRUE(eventuallyContains(good.port, "/admin?page=connections", "CONNECTED"));
    EXPECT_FALSE(oversized.closedWithin(500ms));
    ::close(encoder);

    EXPECT_EQ(good.stop(SIGTERM), 0);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
