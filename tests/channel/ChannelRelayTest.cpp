#include "channel/ChannelRelay.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "channel/ChannelFixture.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "support/MemorySocket.h"

namespace {

constexpr uint32_t ownAddress = 0xC612000Bu;     // 198.18.0.11, this node
constexpr uint32_t publicHost = 0xCB007105u;     // 203.0.113.5
constexpr uint32_t otherPublicHost = 0xCB007106u;  // 203.0.113.6

// Lays out one stream packet: four type characters, the body length as two little-endian bytes,
// two zero bytes, then the body. packet("DATA", "audio-1") gives length bytes 07 00 and 15 bytes
// in all. The type needs at least four characters, because exactly four are copied from the
// pointer.
std::string packet(const char* type, const std::string& body)
{
    uint8_t length[2];
    putLE16(length, uint16_t(body.size()));
    return std::string(type, 4) + std::string(reinterpret_cast<char*>(length), 2) + std::string(2, '\0') + body;
}

// The body is the number as four little-endian bytes, so syncPacket(1) carries 01 00 00 00 and is
// 12 bytes long with its header.
std::string syncPacket(uint32_t n)
{
    uint8_t bytes[4];
    putLE32(bytes, n);
    return packet("SYNC", std::string(reinterpret_cast<char*>(bytes), 4));
}

// What an upstream node answers a good request with, and the stream after it.
const std::string okAnswer = "HTTP/1.0 200 OK\r\nContent-Type: application/x-velmoray\r\n\r\n";
// The stream mark followed by five packets. The GIV test counts them through the channel's packet
// numbering, so adding one here changes its expected 5.
const std::string goodStream = "VMRY" + packet("HEAD", "head") + syncPacket(1) + packet("DATA", "audio-1") +
                               syncPacket(2) + packet("DATA", "audio-2");

// An upstream connection: the test's script is what the far end sends; it
// hangs up (as far as eof tells) once all of it has been read. The relay frees
// it when its attempt ends, so where it was opened to goes to the test's list.
class UpstreamSocket : public MemorySocket {
public:
    explicit UpstreamSocket(std::string script, bool refuseConnect = false, std::vector<HostAddr>* openedTo = nullptr)
        : MemorySocket(HostAddr(), std::move(script)), refuse(refuseConnect), log(openedTo)
    {
    }
    void open(const HostAddr& target) override
    {
        // Keeps the target in the base class as well as in the list; the list belongs to the
        // fixture and so can still be read after the relay has freed the socket.
        host = target;
        if (log) log->push_back(target);
    }
    void connect() override
    {
        // The text comes back in the relay's abort line, which the refused case of the bad
        // upstream test compares.
        if (refuse) throw SockException("Connection refused");
    }
    int32_t read(void* dest, int32_t n) override
    {
        int32_t got = MemorySocket::read(dest, n);
        // Checked after the read, so the call that takes the last bytes still returns them and
        // only then is the end visible. An empty script closes on its first read.
        if (readPos == input.size()) close();
        return got;
    }

    bool refuse;
    // Not owned, and null when the test does not care where the socket went, as for the socket
    // handed over by a GIV.
    std::vector<HostAddr>* log;
};

class ChannelRelayTest : public ChannelFixture {
protected:
    ChannelRelayTest()
    {
        state.ownIP = ownAddress;
        servents.serverPort = 7144;
        state.firewallState = NodeSettings::firewallOff;
        net.reach = 1;
        info = describe("Upstream FM");
        fake.socketFactory = [this]() -> std::unique_ptr<Socket> {
            if (scripts.empty()) return nullptr;
            auto socket = std::make_unique<UpstreamSocket>(scripts.front().first, scripts.front().second, &sockets);
            scripts.erase(scripts.begin());
            return socket;
        };
        fake.onSleep = [this](int32_t) {
            if (!ch) return;
            seen.insert(ch->getStatus());
            if (stopWhen && stopWhen()) ch->thread.active = false;
            // Never more than a few minutes of fake time in any test.
            if (fake.getTime() > startTime + 2000) ch->thread.active = false;
        };
        startTime = fake.getTime();
    }

    // Hops 2 and index 3 are fixed because tests look for them again: in the pushed hit, and as
    // the index by which a GIV finds its waiting channel. Of several usable hits the one with the
    // longest uptime is tried first, so uptime sets the order of attempts.
    ChannelHit hitAt(uint32_t ip, uint32_t uptime = 100, bool firewalled = false)
    {
        ChannelHit hit;
        hit.init();
        hit.host = HostAddr(ip, 7144);
        hit.uptime = uptime;
        hit.firewalled = firewalled ? 1 : 0;
        hit.hops = 2;
        hit.index = 3;
        hit.hitPacketId.generate(fake);
        EXPECT_TRUE(cm->hitLists().storeHit(info, hit));
        return hit;
    }

    // Compares addresses only, not ports. If the channel has no hit list the callback adds nothing
    // and the answer is false.
    bool hasHost(uint32_t ip)
    {
        bool found = false;
        cm->hitLists().withHitList(info.id, [&](const HitList& list) {
            for (const ChannelHit& h : list.hits) found = found || h.host.ip == ip;
        });
        return found;
    }

    // A relay of the channel, wanted by nobody unless the test says so; its
    // thread body runs on the test's thread when run() is called.
    Channel& startRelay(bool stay = true)
    {
        // ch is replaced on each start, and the sleep hook follows it to the newest relay. With
        // stay false the relay idles until the test gives it a listener.
        ch = cm->newChannel(info);
        EXPECT_NE(ch, nullptr);
        ch->stayConnected = stay;
        EXPECT_TRUE(ch->startRelaying());
        return *ch;
    }
    void run() { fake.runLastStarted(); }

    ChannelInfo info;
    Channel* ch = nullptr;
    uint32_t startTime = 0;
    std::set<ChannelStatus> seen;
    // Asked at each sleep. The lambdas hold references to locals, often those of one loop round,
    // so every round must set its own before run().
    std::function<bool()> stopWhen;
    std::vector<std::pair<std::string, bool>> scripts;  // the next sockets: what the far end sends, refuse connect
    std::vector<HostAddr> sockets;                      // where each socket made was opened to
};

TEST_F(ChannelRelayTest, NodeNotKnownReachableNeverPushesAndSearchesOnce)
{
    for (int32_t state : {NodeSettings::firewallUnknown, NodeSettings::firewallOn}) {
        SCOPED_TRACE(state);
        this->state.firewallState = state;
        net.queries.clear();
        net.pushes.clear();
        seen.clear();
        hitAt(publicHost, 100, true);
        startRelay();
        const uint32_t began = fake.getTime();
        stopWhen = [&] { return fake.getTime() > began + 150; };
        run();

        EXPECT_TRUE(seen.count(ChannelStatus::SEARCH));
        EXPECT_FALSE(seen.count(ChannelStatus::REQUEST));
        EXPECT_TRUE(net.pushes.empty());
        // It reached a servent, so it is asked again only every searchRepeatSeconds
        // (a partition that heals is found within that time): at 0, 15, ... 150 s.
        ASSERT_EQ(net.queries.size(), 11u);
        for (size_t i = 1; i < net.queries.size(); ++i)
            EXPECT_EQ(net.queries[i].time - net.queries[i - 1].time, ChannelRelay::searchRepeatSeconds);
        EXPECT_TRUE(hasHost(publicHost));
        EXPECT_TRUE(sockets.empty());
    }
    EXPECT_EQ(countLogged("Ch.1 search.."), 22);
}

TEST_F(ChannelRelayTest, SearchIsSentAgainUntilItReachesAServent)
{
    // A query that reaches nobody must not end the searching. The relay is stopped at the third
    // one.
    net.reach = 0;
    startRelay();
    stopWhen = [&] { return net.queries.size() >= 3; };
    run();
    EXPECT_EQ(net.queries.size(), 3u);
    EXPECT_EQ(net.queries[0].info.id, info.id);
}

TEST_F(ChannelRelayTest, PushTriesEachPolledOnceASecondThenTimeoutDropsTheHost)
{
    ChannelHit hit = hitAt(publicHost, 100, true);
    startRelay();
    uint32_t awaitedIndex = 0;
    // Read while the request is being sent, because the index has to be in place by then: a GIV
    // that answers at once is matched to its channel by it.
    net.onPush = [&](size_t) { awaitedIndex = ch->pushWaitIndex; };
    stopWhen = [&] { return seen.count(ChannelStatus::ABORT) > 0; };
    run();

    ASSERT_EQ(net.pushes.size(), 5u);
    for (size_t i = 0; i < net.pushes.size(); ++i) {
        EXPECT_EQ(net.pushes[i].hit.hitPacketId, hit.hitPacketId);
        EXPECT_EQ(net.pushes[i].hit.index, 3u);
        EXPECT_EQ(net.pushes[i].hit.hops, 2u);
        EXPECT_EQ(net.pushes[i].from, HostAddr(ownAddress, 7144));
        // 61 polls a second apart between two requests
        if (i > 0) {
            EXPECT_EQ(net.pushes[i].time - net.pushes[i - 1].time, 61u);
        }
    }
    EXPECT_EQ(awaitedIndex, 3u);
    EXPECT_TRUE(seen.count(ChannelStatus::REQUEST));
    for (int t = 1; t <= 5; ++t) EXPECT_TRUE(logged("Push-request try " + std::to_string(t)));
    EXPECT_TRUE(logged("Ch.1 Push request"));
    EXPECT_TRUE(logged("Ch.1 aborted: Push timeout"));
    EXPECT_FALSE(hasHost(publicHost));
    EXPECT_TRUE(sockets.empty());  // never a direct connect
}

// After a partition heals, the hits of hosts that can be reached directly come
// back while the relay may be waiting out a push: it takes such a host at once.
TEST_F(ChannelRelayTest, APushWaitEndsWhenAHostThatNeedsNoPushIsKnown)
{
    hitAt(publicHost, 900, true);
    scripts.push_back({okAnswer + goodStream, false});
    startRelay();
    int polls = 0;
    fake.onSleep = [&, previous = fake.onSleep](int32_t ms) {
        previous(ms);
        if (ms == 1000 && net.pushes.size() == 1 && ++polls == 3) hitAt(otherPublicHost, 100);
    };
    stopWhen = [&] { return !sockets.empty(); };
    run();
    EXPECT_EQ(net.pushes.size(), 1u) << "no further push tries";
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].ip, otherPublicHost);
    EXPECT_TRUE(logged("Ch.1 push wait ended: a direct host is known"));
    EXPECT_FALSE(logged("Ch.1 aborted: Push timeout"));
    EXPECT_TRUE(hasHost(publicHost)) << "the pushed host is not dropped";
}

// The wait is one poll longer than the setting: a timeout of 10 gives 11 seconds between requests,
// as the test above sees 61 without a setting.
TEST_F(ChannelRelayTest, PushSettingsSetTriesAndPolls)
{
    cm->pushTries = 2;
    cm->pushTimeout = 10;
    hitAt(publicHost, 100, true);
    startRelay();
    stopWhen = [&] { return seen.count(ChannelStatus::ABORT) > 0; };
    run();
    ASSERT_EQ(net.pushes.size(), 2u);
    EXPECT_EQ(net.pushes[1].time - net.pushes[0].time, 11u);
}

TEST_F(ChannelRelayTest, GivConnectionCarriesTheRequestAndTheStream)
{
    hitAt(publicHost, 100, true);
    startRelay();
    bool given = false;
    std::string request;  // what the relay wrote on the given connection
    int polls = 0;
    // The capture copies the fixture's hook before the assignment replaces it. It has to be called
    // on, since it records the status and stops the thread.
    fake.onSleep = [&, previous = fake.onSleep](int32_t ms) {
        previous(ms);
        // The GIV answers during the second request's wait, as the incoming route hands it over.
        if (ms == 1000 && net.pushes.size() == 2 && ++polls == 3) {
            Channel* waiting = cm->channelAwaitingPush(3);
            // A failed ASSERT leaves only this lambda, not the test. given then stays false and
            // the check after run() reports it.
            ASSERT_EQ(waiting, ch);
            auto upstream = std::make_unique<UpstreamSocket>(okAnswer + goodStream);
            // The request is copied out at the moment it is written, because the relay frees the
            // socket before the test can look at it.
            upstream->afterWrite = [&request](MemorySocket& sock) { request = sock.output; };
            std::unique_ptr<Socket> socket = std::move(upstream);
            given = true;
            EXPECT_TRUE(waiting->storePushSocket(socket));
            EXPECT_EQ(cm->channelAwaitingPush(3), nullptr);  // a second GIV finds nobody waiting
        }
    };
    uint32_t packetsRead = 0;
    stopWhen = [&] {
        if (ch->getStatus() != ChannelStatus::CLOSE) return false;
        // Taken while the channel still shows CLOSE, before its thread has ended.
        packetsRead = ch->packets.nextNumber();
        return true;
    };
    run();

    ASSERT_TRUE(given);
    EXPECT_EQ(net.pushes.size(), 2u);
    UniqueId::Text id(info.id);
    EXPECT_EQ(request, std::string("GET /channel/") + id.text + " HTTP/1.0\r\nUser-Agent: Velmoray/0.119D\r\n\r\n");
    EXPECT_TRUE(logged("Ch.1 GET: Content-Type: application/x-velmoray"));
    EXPECT_TRUE(logged("Ch.1 Ready"));
    EXPECT_TRUE(logged("Ch.1 Closed"));
    EXPECT_EQ(packetsRead, 5u);  // HEAD and two SYNC and DATA pairs
    EXPECT_TRUE(hasHost(publicHost));  // a stream that ended well keeps its host
}

TEST_F(ChannelRelayTest, BumpDuringThePushWaitFailsTheAttempt)
{
    hitAt(publicHost, 100, true);
    startRelay();
    // The bump arrives during the first request, so one push instead of five shows that the wait
    // is given up and not just shortened.
    net.onPush = [&](size_t) { ch->bump(); };
    stopWhen = [&] { return seen.count(ChannelStatus::ABORT) > 0; };
    run();
    EXPECT_EQ(net.pushes.size(), 1u);
    EXPECT_TRUE(logged("Ch.1 aborted: Bumped"));
    EXPECT_FALSE(hasHost(publicHost));
}

TEST_F(ChannelRelayTest, PushNeedsAnAddressOthersCanReach)
{
    for (uint32_t own : {0u, 0x7F000001u}) {
        state.ownIP = own;
        hitAt(publicHost, 100, true);
        seen.clear();
        startRelay();
        stopWhen = [&] { return seen.count(ChannelStatus::ABORT) > 0; };
        run();
        EXPECT_FALSE(hasHost(publicHost));
    }
    EXPECT_TRUE(net.pushes.empty());
    EXPECT_EQ(countLogged("Ch.1 aborted: No Server, unable to ask for push."), 2);
}

TEST_F(ChannelRelayTest, FirewalledHostOnTheSameLocalNetworkIsConnectedDirectly)
{
    state.ownIP = 0xC0A80002u;  // 192.168.0.2
    state.firewallState = NodeSettings::firewallUnknown;
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(0xC0A80007u, 7144);  // 192.168.0.7
    hit.firewalled = 1;
    hit.hops = 1;
    ASSERT_TRUE(cm->hitLists().storeHit(info, hit));
    scripts.push_back({okAnswer + goodStream, false});
    startRelay();
    stopWhen = [&] { return !sockets.empty(); };
    run();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0], HostAddr(0xC0A80007u, 7144));
    EXPECT_TRUE(net.pushes.empty());
    EXPECT_TRUE(logged("Ch.1 connect to 192.168.0.7"));
}

TEST_F(ChannelRelayTest, OwnAddressIsNeverTheUpstream)
{
    hitAt(ownAddress, 900);  // the longest uptime: chosen first if it were allowed
    hitAt(publicHost, 100);
    scripts.push_back({okAnswer + goodStream, false});
    startRelay();
    // Stops at the first sleep after a connect; the choice of host is all that matters here, not
    // the stream.
    stopWhen = [&] { return !sockets.empty(); };
    run();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].ip, publicHost);
    EXPECT_FALSE(hasHost(ownAddress));
}

TEST_F(ChannelRelayTest, TwoRelaysNeverFeedEachOther)
{
    // The node at publicHost relays this channel from here and announces it.
    // By the hit rules alone it is the best upstream there is: the longest uptime.
    net.downstream = {publicHost};
    hitAt(publicHost, 900);
    // Shows that the hit list by itself would offer this host, so it is the relay's own check that
    // turns it down below.
    EXPECT_EQ(cm->hitLists().chooseHit(info.id, false, 8).host.ip, publicHost);

    startRelay();
    stopWhen = [&] { return seen.count(ChannelStatus::SEARCH) > 0; };
    run();
    EXPECT_TRUE(sockets.empty());
    EXPECT_FALSE(hasHost(publicHost));

    // With a host that does not depend on this node, that host is taken.
    hitAt(publicHost, 900);
    // The shorter uptime makes this the second choice, so it is picked only because the downstream
    // host is passed over.
    hitAt(otherPublicHost, 100);
    scripts.push_back({okAnswer + goodStream, false});
    seen.clear();
    startRelay();
    stopWhen = [&] { return !sockets.empty(); };
    run();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].ip, otherPublicHost);
}

// An upstream names the nodes its stream passes through. A node that finds
// itself there would feed the channel round a circle, however long; an
// upstream that says nothing (a node that does not know the header) is taken.
TEST_F(ChannelRelayTest, AnUpstreamWhoseStreamPassesThroughThisNodeIsNotTaken)
{
    state.nodeId.fromText("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    const std::string self = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const std::string a = "11111111111111111111111111111111", b = "22222222222222222222222222222222";
    auto answer = [](const std::string& path) {
        return "HTTP/1.0 200 OK\r\nx-velmoray-relaypath: " + path + "\r\nContent-Type: application/x-velmoray\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string first;  // what the first upstream answers
        bool taken;
        int32_t pathLength;  // of the path kept when taken
    } cases[] = {
        {"this node further up", answer(a + " " + self + " " + b) + goodStream, false, 0},
        {"this node first", answer(self) + goodStream, false, 0},
        {"other nodes only", answer(a + " " + b) + goodStream, true, 2},
        {"no path: a node without the header", okAnswer + goodStream, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scripts = {{c.first, false}, {okAnswer + goodStream, false}};
        sockets.clear();
        seen.clear();
        hitAt(publicHost, 900);
        hitAt(otherPublicHost, 100);
        startRelay();
        RelayPath kept;
        stopWhen = [&] {
            if (ch->getStatus() != ChannelStatus::CLOSE) return false;
            kept = ch->upstreamPathCopy();
            return true;
        };
        run();
        ASSERT_FALSE(sockets.empty());
        EXPECT_EQ(sockets[0].ip, publicHost);
        if (c.taken) {
            EXPECT_EQ(sockets.size(), 1u);
            EXPECT_EQ(kept.count, c.pathLength);
            EXPECT_TRUE(hasHost(publicHost));
        } else {
            ASSERT_EQ(sockets.size(), 2u);
            EXPECT_EQ(sockets[1].ip, otherPublicHost);
            EXPECT_FALSE(hasHost(publicHost));
        }
        cm->hitLists().dropHost(info.id, HostAddr(publicHost, 7144));
        cm->hitLists().dropHost(info.id, HostAddr(otherPublicHost, 7144));
    }
    EXPECT_EQ(countLogged("Ch.1 aborted: Relay loop"), 2);
}

// Players joining a relay start where its current upstream's packets begin,
// unless what came before is only moments old: a relay back from a short
// idle keeps its packets for joiners, one back after a long gap does not.
TEST_F(ChannelRelayTest, PacketsOfAnEarlierUpstreamAreStaleOnlyAfterAGap)
{
    const struct {
        uint32_t gap;  // seconds between the first stream's end and the next
        bool fresh;    // joiners start at the second stream
    } cases[] = {{2, false}, {30, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        scripts = {{okAnswer + goodStream, false}, {okAnswer + goodStream, false}};
        sockets.clear();
        hitAt(publicHost);
        Channel& relay = startRelay();
        uint32_t firstStreamEnd = 0, freshFrom = 99;
        bool waited = false;
        stopWhen = [&] {
            if (!waited && relay.getStatus() == ChannelStatus::CLOSE) {
                waited = true;
                firstStreamEnd = relay.packets.nextNumber();
                fake.advance(c.gap);
            }
            if (sockets.size() < 2 || relay.getStatus() != ChannelStatus::CLOSE) return false;
            freshFrom = relay.freshFrom;  // before the slot is reset as the thread ends
            return true;
        };
        run();
        ASSERT_EQ(sockets.size(), 2u);
        EXPECT_GT(firstStreamEnd, 0u);
        EXPECT_EQ(freshFrom, c.fresh ? firstStreamEnd : 0u);
    }
}

TEST_F(ChannelRelayTest, BadUpstreamFailsItsAttemptDropsItAndTheNextHostIsTried)
{
    struct Case {
        std::string script;
        bool refuse;
        const char* message;
    };
    // Each bad script goes to the first host. In the sixth, six of the eight header bytes arrive.
    // In the seventh, length bytes FF 3F claim 16,383 bytes and five follow; its string is built
    // with an explicit length because it contains zero bytes.
    const Case cases[] = {
        {"HTTP/1.0 404 Not Found\r\n\r\n", false, "Ch.1 aborted: Unexpected HTTP response"},
        {"HTTP/1.0 503 Service Unavailable\r\n\r\n", false, "Ch.1 aborted: Unexpected HTTP response"},
        {"\x01\x02garbage without any line end", false, "Ch.1 aborted: Closed on read"},
        {"garbage\r\n\r\n", false, "Ch.1 aborted: Unexpected HTTP response"},
        {okAnswer + "HTTP/1.0 stream of something else", false, "Ch.1 aborted: Not Velmoray stream"},
        {okAnswer + "VMRY" + packet("HEAD", "head").substr(0, 6), false, "Ch.1 aborted: Closed on read"},
        // a packet claiming more bytes than follow before the far end hangs up
        {okAnswer + "VMRY" + std::string("DATA\xff\x3f\0\0", 8) + "short", false, "Ch.1 aborted: Closed on read"},
        {"", true, "Ch.1 aborted: Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Several cases share a message, so what counts is one more line than before, not that the
        // line exists.
        const int before = countLogged(c.message);
        scripts = {{c.script, c.refuse}, {okAnswer + goodStream, false}};
        sockets.clear();
        seen.clear();
        hitAt(publicHost, 900);
        hitAt(otherPublicHost, 100);
        startRelay();
        stopWhen = [&] { return sockets.size() == 2 && ch->getStatus() == ChannelStatus::CLOSE; };
        run();
        ASSERT_EQ(sockets.size(), 2u);
        EXPECT_EQ(sockets[0].ip, publicHost);
        EXPECT_EQ(sockets[1].ip, otherPublicHost);
        EXPECT_EQ(countLogged(c.message), before + 1);
        EXPECT_FALSE(hasHost(publicHost));
        EXPECT_TRUE(hasHost(otherPublicHost));
        // The good host keeps its hit after a stream that ended well. It is removed by hand so
        // that the next case starts with its own two hits only.
        cm->hitLists().dropHost(info.id, HostAddr(otherPublicHost, 7144));
    }
    EXPECT_TRUE(logged("Unexpected HTTP: HTTP/1.0 404"));
}

TEST_F(ChannelRelayTest, NoSocketFailsTheAttempt)
{
    hitAt(publicHost);
    fake.refuseSockets = true;
    startRelay();
    stopWhen = [&] { return seen.count(ChannelStatus::ABORT) > 0; };
    run();
    // The channel prefix appears twice because the failure's own text already begins with it.
    EXPECT_TRUE(logged("Ch.1 aborted: Ch.1 cannot create socket"));
    EXPECT_FALSE(hasHost(publicHost));
}

TEST_F(ChannelRelayTest, AutoRelayKeepOneKeepsAStreamThatEndedWell)
{
    for (int32_t keep : {0, 1}) {
        SCOPED_TRACE(keep);
        servents.autoRelayKeep = keep;
        sockets.clear();
        // Two scripts in both rounds, so that an unwanted reconnect would show as a second socket
        // instead of failing for lack of a script.
        scripts = {{okAnswer + goodStream, false}, {okAnswer + goodStream, false}};
        hitAt(publicHost);
        Channel& relay = startRelay(false);
        relay.listeners = 1;
        bool keptAfterClose = false;
        bool closed = false;
        stopWhen = [&] {
            // Only the first close is used: the keep flag is read there, and then the listener
            // leaves, so a later reconnect can come only from that flag.
            if (!closed && relay.getStatus() == ChannelStatus::CLOSE) {
                closed = true;
                keptAfterClose = relay.stayConnected;
                relay.listeners = 0;  // the player goes
            }
            // Given enough time to reconnect, if it is going to.
            return closed && (sockets.size() == 2 || fake.getTime() > startTime + 600);
        };
        // The round without keep runs the clock 600 seconds on. Without a new start the second
        // round's time limit would already have passed and cut it short.
        startTime = fake.getTime();
        run();
        EXPECT_EQ(keptAfterClose, keep == 1);
        // Kept: it goes straight back to its upstream though nobody listens.
        EXPECT_EQ(sockets.size(), keep == 1 ? 2u : 1u);
    }
}

TEST_F(ChannelRelayTest, IdleRelayWaitsForAListenerAndMarksItsHitListWhileItRuns)
{
    hitAt(publicHost);
    scripts.push_back({okAnswer + goodStream, false});
    Channel& relay = startRelay(false);
    bool usedWhileRunning = false;
    stopWhen = [&] {
        cm->hitLists().forEachHitList([&](const HitList& list) { usedWhileRunning = list.used != 0; });
        // The test for equality relies on the idle relay waking at exactly this second; with a
        // longer step the listener would never come and no socket would be opened.
        if (fake.getTime() == startTime + 30) relay.listeners = 1;  // a player asks
        return !sockets.empty();
    };
    run();
    EXPECT_TRUE(usedWhileRunning);
    EXPECT_TRUE(seen.count(ChannelStatus::IDLE));
    EXPECT_GE(fake.getTime(), startTime + 30);  // nothing connected before the player came
    EXPECT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(logged("Ch.1 started: Upstream FM"));
    EXPECT_TRUE(logged("Ch.1 closed"));
    // Starts as true so that the check below also fails when no hit list is visited at all.
    bool usedAfter = true;
    cm->hitLists().forEachHitList([&](const HitList& list) { usedAfter = list.used != 0; });
    EXPECT_FALSE(usedAfter);
}

}  // namespace
