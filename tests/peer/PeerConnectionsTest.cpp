// The peer connections' lifecycle: the connect pass and the choice of a peer,
// connections that request URLs name, failed outgoing connections, and what
// a slot's reset clears of its peer state.

#include "peer/PeerConnections.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "net/TcpSocket.h"
#include "peer/PeerSlots.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "support/FilterSetup.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

namespace {

std::string hostText(uint32_t ip, uint16_t port) { return HostText(HostAddr(ip, port)).text; }

int32_t countType(ServentTable& table, int32_t type)
{
    int32_t n = 0;
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) n += table.slot(i).type == type;
    return n;
}

// ---- Connect pass ---------------------------------------------------------------------------

class ConnectPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        bed.manager.lookupHost.set(peerText(1).c_str());
        bed.state.forceLookup = false;
    }

    Servent& place(int32_t index, int32_t type, int32_t status, const HostAddr& host)
    {
        Servent& s = bed.table.slot(index);
        s.type = type;
        s.status = status;
        s.setSocket(socketFor(host));
        s.thread.active = true;
        return s;
    }

    void cachePeer(uint32_t ip, uint16_t port, uint32_t time = 0)
    {
        bed.state.hostCache.rememberHost(HostAddr(ip, port), hostServent, time, UniqueId());
    }

    // A peer a pass may start a connection to: on loopback, at a port held
    // closed, so a connection that did go out reaches nobody.
    HostAddr peerAt(uint8_t last) const { return HostAddr(ipOf(127, 0, 0, last), closedPort); }
    std::string peerText(uint8_t last) const { return hostText(ipOf(127, 0, 0, last), closedPort); }

    const uint16_t closedPort = freeLoopbackPort();

    ServentTestBed bed{std::make_unique<NoThreadServices>()};
    PeerConnections& peers = bed.peers;
};

TEST_F(ConnectPass, TooFewHostsAskTheBootstrapHostOnceWhileItsSlotIsHeld)
{
    peers.connectPass(UniqueId());
    ASSERT_EQ(countType(bed.table, Servent::typeLookup), 1);
    EXPECT_TRUE(bed.logged("Lookup: " + peerText(1)));
    EXPECT_FALSE(bed.state.forceLookup);
    Servent* lookup = bed.table.findSlotByHost(loopbackIp, closedPort, UniqueId());
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->type, Servent::typeLookup);

    // Even a forced lookup leaves the bootstrap host alone while its slot is in use.
    bed.state.forceLookup = true;
    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 1);
}

TEST_F(ConnectPass, ABootstrapHostThatCannotBeTriedIsHeldBackLikeAFailedOne)
{
    addFilter(bed.manager.filters, loopbackIp, AddressFilter::flagBan);
    const std::string refused = "Unable to open connection to " + peerText(1) + " - Servent not allowed";

    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    bed.state.forceLookup = true;
    for (int i = 0; i < 10; ++i) peers.connectPass(UniqueId());
    int attempts = 0;
    for (const std::string& line : bed.logLines()) attempts += line == refused;
    EXPECT_EQ(attempts, 1);

    bed.fake().advance(30);
    peers.connectPass(UniqueId());
    attempts = 0;
    for (const std::string& line : bed.logLines()) attempts += line == refused;
    EXPECT_EQ(attempts, 2);
}

TEST_F(ConnectPass, NoBootstrapHostMeansNoLookup)
{
    bed.manager.lookupHost.set("");
    bed.state.forceLookup = true;
    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    EXPECT_FALSE(bed.loggedContaining("Lookup:"));
    EXPECT_FALSE(bed.loggedContaining("Unable to open connection"));

    // A known peer is still tried (on loopback: the test reaches nobody else).
    cachePeer(peerAt(5).ip, peerAt(5).port);
    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    EXPECT_TRUE(bed.logged("Starting outgoing to " + peerText(5)));

    // The default names nobody (checked last: a new settings object resets the log switches).
    EXPECT_STREQ(NodeSettings(bed.fake()).lookupHost.get().text(), "");
}

TEST_F(ConnectPass, EnoughConnectedPeersMeanNothingToDo)
{
    for (int i = 0; i < 3; ++i) place(i, Servent::typeIn, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 1 + i), 7144));
    cachePeer(peerAt(50).ip, peerAt(50).port);
    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 0);

    // A forced lookup still goes ahead.
    bed.state.forceLookup = true;
    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 1);
}

TEST_F(ConnectPass, OutgoingLimitStopsNewAttempts)
{
    bed.manager.maxTryout = 0;  // no lookups
    cachePeer(peerAt(50).ip, peerAt(50).port);
    for (int i = 0; i < 3; ++i)
        place(i, Servent::typeOut, Servent::statusConnecting, HostAddr(ipOf(198, 51, 100, 1 + i), 7144));
    peers.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 3);

    bed.table.slot(2).reset(true);
    peers.connectPass(UniqueId());
    Servent* started = bed.table.findSlotByHostAndType(Servent::typeOut, peerAt(50).ip, closedPort, UniqueId());
    ASSERT_NE(started, nullptr);
    EXPECT_FALSE(peers.figures(*started).priority);
    EXPECT_TRUE(bed.logged("Starting outgoing to " + peerText(50)));
}

TEST_F(ConnectPass, AHostThatAlreadyHasASlotIsDroppedFromTheCache)
{
    bed.manager.maxTryout = 0;
    HostAddr peer = peerAt(50);
    cachePeer(peer.ip, peer.port);
    place(4, Servent::typeIn, Servent::statusConnected, peer);

    EXPECT_FALSE(peers.openConnection(peer, UniqueId(), false));
    peers.connectPass(UniqueId());
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 0);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 0);
}

// The bootstrap host answers the LOOKUP connection's ping with a pong of its
// own address, so it lands in the cache while that connection is up.
TEST_F(ConnectPass, TheBootstrapHostStaysCachedWhileItsLookupConnectionRuns)
{
    HostAddr root = peerAt(1);
    place(3, Servent::typeLookup, Servent::statusConnected, root);
    cachePeer(root.ip, root.port);
    for (int i = 0; i < 5; ++i) peers.connectPass(UniqueId());
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 1);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 0) << "no second connection to the same host";

    // Once the bootstrap connection has ended, the host is a peer like any other.
    bed.table.slot(3).reset(true);
    bed.manager.maxTryout = 0;
    peers.connectPass(UniqueId());
    EXPECT_NE(bed.table.findSlotByHostAndType(Servent::typeOut, root.ip, root.port, UniqueId()), nullptr);
}

TEST_F(ConnectPass, ACachedHostThatCannotBeTriedLeavesTheCache)
{
    bed.manager.maxTryout = 0;
    HostAddr banned(ipOf(203, 0, 113, 60), 7144);
    addFilter(bed.manager.filters, banned.ip, AddressFilter::flagBan);
    cachePeer(banned.ip, banned.port);
    cachePeer(peerAt(61).ip, peerAt(61).port, 1);  // older, so the banned host is tried first
    for (int i = 0; i < 5; ++i) peers.connectPass(UniqueId());
    int attempts = 0;
    for (const std::string& line : bed.logLines())
        attempts += line == "Unable to open connection to 203.0.113.60:7144 - Servent not allowed";
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(bed.state.hostCache.seenHostRecently(banned.ip, hostServent, 86400));
    // The next host gets its turn.
    EXPECT_NE(bed.table.findSlotByHostAndType(Servent::typeOut, peerAt(61).ip, closedPort, UniqueId()), nullptr);
}

TEST_F(ConnectPass, ConnectingOffStopsOutgoingConnectionsOnly)
{
    Servent& out = place(0, Servent::typeOut, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 1), 7144));
    Servent& in = place(1, Servent::typeIn, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 2), 7144));
    bed.manager.autoConnect = false;
    bed.state.forceLookup = true;
    peers.connectPass(UniqueId());
    EXPECT_FALSE(out.thread.active);
    EXPECT_TRUE(in.thread.active);
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
}

TEST_F(ConnectPass, UrlArgumentsStartPriorityConnectionsOnBothNetworks)
{
    UniqueId channel;
    channel.generate(bed.fake());
    std::string url = "/stream/ABCDEF.mp3?ip=" + peerText(5) + "&pip=" + peerText(7) + "&other=1";
    peers.connectFromUrlArgs(url.data(), channel, true);
    EXPECT_STREQ(url.c_str(), "/stream/ABCDEF.mp3");

    Servent* pub = bed.table.findSlotByHost(peerAt(5).ip, closedPort, UniqueId());
    Servent* priv = bed.table.findSlotByHost(peerAt(7).ip, closedPort, channel);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(pub->type, Servent::typeOut);
    EXPECT_TRUE(peers.figures(*pub).priority);
    EXPECT_TRUE(peers.figures(*priv).priority);
    EXPECT_TRUE(priv->networkID.equals(channel));
    EXPECT_TRUE(bed.logged("Added connection: " + peerText(5)));
    EXPECT_TRUE(bed.logged("Added private connection: " + peerText(7)));

    // The same hosts again: nothing new is started or logged.
    std::string again = "/x?ip=" + peerText(5);
    peers.connectFromUrlArgs(again.data(), channel, true);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 2);

    char plain[] = "/stream/ABCDEF.mp3";
    peers.connectFromUrlArgs(plain, channel, true);
    EXPECT_STREQ(plain, "/stream/ABCDEF.mp3");
}

TEST_F(ConnectPass, UrlPeersAreAddressesFewPerRequestAndFewPerMinute)
{
    UniqueId channel;
    auto ask = [&](const std::string& options, bool trusted = true) {
        std::string url = "/stream/ABCDEF.mp3?" + options;
        peers.connectFromUrlArgs(url.data(), channel, trusted);
    };
    auto added = [&](uint8_t last) { return bed.logged("Added connection: " + peerText(last)); };

    // A name is never resolved, whoever gives it; an untrusted asker names nothing.
    ask("ip=localhost:" + std::to_string(closedPort));
    EXPECT_TRUE(bed.loggedContaining("Peer named by a request is no address: localhost:"));
    ask("ip=" + peerText(20), false);
    EXPECT_FALSE(added(20));
    EXPECT_TRUE(bed.logged("Peers named by an untrusted request ignored: " + peerText(20)));

    // At most four hosts a request.
    std::string many;
    for (uint8_t last = 21; last <= 26; ++last) many += "ip=" + peerText(last) + "&";
    ask(many);
    for (uint8_t last = 21; last <= 26; ++last) EXPECT_EQ(added(last), last <= 24) << int(last);
    EXPECT_TRUE(bed.logged("Too many peers named by a request: " + peerText(25) + " ignored"));

    // At most eight a minute, whatever the requests.
    for (uint8_t last = 27; last <= 31; ++last) ask("pip=" + peerText(last));
    for (uint8_t last = 27; last <= 30; ++last)
        EXPECT_TRUE(bed.logged("Added private connection: " + peerText(last))) << int(last);
    EXPECT_TRUE(bed.logged("Peers named by requests: limit reached, " + peerText(31) + " ignored"));
    bed.fake().advance(60);
    ask("ip=" + peerText(32));
    EXPECT_TRUE(added(32));
}

TEST_F(ConnectPass, PeerChoiceTakesTheNewestReachableHost)
{
    UniqueId other;
    other.generate(bed.fake());
    HostCache& cache = bed.state.hostCache;
    uint32_t publicOwn = ipOf(203, 0, 113, 200);
    uint32_t lanOwn = ipOf(192, 168, 1, 2);

    cache.rememberHost(HostAddr(ipOf(192, 168, 1, 9), 7144), hostServent, 900, UniqueId());  // LAN, newest
    cache.rememberHost(HostAddr(ipOf(203, 0, 113, 1), 7144), hostServent, 500, UniqueId());
    cache.rememberHost(HostAddr(ipOf(203, 0, 113, 2), 7144), hostServent, 700, UniqueId());
    cache.rememberHost(HostAddr(ipOf(203, 0, 113, 3), 7144), hostServent, 700, UniqueId());  // tie: the first wins
    cache.rememberHost(HostAddr(ipOf(203, 0, 113, 4), 7144), hostStream, 990, UniqueId());   // not a servent
    cache.rememberHost(HostAddr(ipOf(203, 0, 113, 5), 7144), hostServent, 995, other);       // another network

    EXPECT_EQ(peers.choosePeer(publicOwn, UniqueId()).address.ip, ipOf(203, 0, 113, 2));
    EXPECT_EQ(peers.choosePeer(lanOwn, UniqueId()).address.ip, ipOf(192, 168, 1, 9));
    EXPECT_EQ(peers.choosePeer(publicOwn, other).address.ip, ipOf(203, 0, 113, 5));

    // A host already connected out is passed over.
    place(0, Servent::typeOut, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 2), 7144));
    EXPECT_EQ(peers.choosePeer(publicOwn, UniqueId()).address.ip, ipOf(203, 0, 113, 3));

    // This machine's own address without a port is never chosen.
    cache.rememberHost(HostAddr(publicOwn, 0), hostServent, 999, UniqueId());
    EXPECT_EQ(peers.choosePeer(publicOwn, UniqueId()).address.ip, ipOf(203, 0, 113, 3));

    cache.clear();
    HostCacheEntry none = peers.choosePeer(publicOwn, UniqueId());
    EXPECT_EQ(none.type, hostNone);
    EXPECT_EQ(none.address.ip, 0u);
}

// A fixed address (forceIP) is this node's own for the choice: whatever the
// machine's name resolves to, a public fixed address passes LAN hosts over.
TEST_F(ConnectPass, PeerChoiceTakesAFixedAddressAsItsOwn)
{
    HostCache& cache = bed.state.hostCache;
    cache.rememberHost(HostAddr(ipOf(192, 168, 1, 9), 7144), hostServent, 900, UniqueId());
    for (const char* fixed : {"203.0.113.200", "192.168.1.2"}) {
        bed.manager.forceIP.set(fixed);
        bed.state.ownIP = resolveIPv4(fixed);
        const bool lan = std::string(fixed).rfind("192.168.", 0) == 0;
        EXPECT_EQ(peers.pickPeerToConnect(UniqueId()).address.ip, lan ? ipOf(192, 168, 1, 9) : 0u) << fixed;
    }
}

// ---- Outgoing ---------------------------------------------------------------------------

// Blocks the bootstrap slot's retry pause until the test lets it go.
class HoldingServices : public FakeServices {
public:
    void sleep(int32_t ms) override
    {
        if (ms != PeerConnections::lookupRetryHold) return FakeServices::sleep(ms);
        std::unique_lock<std::mutex> guard(lock);
        holding = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    bool isHolding()
    {
        std::lock_guard<std::mutex> guard(lock);
        return holding;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
};

class Outgoing : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        bed.state.hostCache.rememberHost(target(), hostServent, 0, UniqueId());
    }
    void TearDown() override { holding->release(); }

    HostAddr target() const { return HostAddr(loopbackIp, port); }

    HoldingServices* holding = new HoldingServices;
    ServentTestBed bed{std::unique_ptr<FakeServices>(holding)};
    uint16_t port = 0;  // nobody listens there, so every attempt is refused
};

TEST_F(Outgoing, FailedLookupHoldsItsSlotBeforeFreeingIt)
{
    Servent* s = bed.table.claimSlot();
    ASSERT_TRUE(s->startOutgoing(target(), Servent::typeLookup));
    ASSERT_TRUE(waitUntil([&] { return holding->isHolding(); }));

    EXPECT_EQ(s->type, Servent::typeLookup);
    EXPECT_EQ(s->status, Servent::statusRefused);
    EXPECT_EQ(bed.table.findSlotByHost(loopbackIp, port, UniqueId()), s);
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 0);
    EXPECT_TRUE(bed.logged("Starting outgoing to 127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(bed.loggedContaining("Outgoing: "));

    holding->release();
    EXPECT_TRUE(waitUntil([&] { return s->type == Servent::typeNone; }));
    EXPECT_EQ(bed.table.findSlotByHost(loopbackIp, port, UniqueId()), nullptr);
}

TEST_F(Outgoing, FailedPeerConnectionFreesItsSlotAtOnce)
{
    Servent* s = bed.table.claimSlot();
    ASSERT_TRUE(s->startOutgoing(target(), Servent::typeOut));
    EXPECT_TRUE(waitUntil([&] { return s->type == Servent::typeNone; }));
    EXPECT_FALSE(holding->isHolding());
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 0);
}

// ---- Peer slots ----------------------------------------------------------------------------

// The peer role's state of a slot goes with the slot: a reset leaves nothing
// for the next connection of that slot (a stream's row showing a route, say).
TEST(PeerSlotState, ASlotsResetClearsWhatThePeerRoleKeptOfIt)
{
    ServentTestBed bed;
    Servent& s = *bed.table.claimSlot();
    PeerSlot& entry = *bed.peers.slots.find(s);
    UniqueId seen;
    seen.generate(bed.fake());
    entry.seenPacketIds.add(seen, bed.fake().getTime());
    entry.priority = true;
    entry.packetsIn = 5;
    entry.packetsOut = 6;
    entry.normalQueued = 2;
    entry.priorityQueued = 1;
    entry.flowControl = true;
    PeerFigures shown = bed.peers.figures(s);
    EXPECT_TRUE(shown.priority);
    EXPECT_EQ(shown.seenCount, 1);
    EXPECT_EQ(shown.seenOldest, bed.fake().getTime());
    EXPECT_EQ(shown.packetsIn + shown.packetsOut, 11u);
    EXPECT_EQ(shown.normalQueued + shown.priorityQueued, 3);
    EXPECT_TRUE(shown.flowControl);

    s.reset(true);

    shown = bed.peers.figures(s);
    EXPECT_FALSE(entry.priority);
    EXPECT_FALSE(entry.seenPacketIds.contains(seen));
    EXPECT_EQ(shown.seenCount, 0);
    EXPECT_EQ(shown.packetsIn + shown.packetsOut, 0u);
    EXPECT_EQ(shown.normalQueued + shown.priorityQueued, 0);
    EXPECT_FALSE(shown.flowControl);
    // A slot of no table has no peer state.
    Servent lone;
    EXPECT_EQ(bed.peers.slots.find(lone), nullptr);
}

}  // namespace
