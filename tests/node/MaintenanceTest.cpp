#include "node/MaintenanceThreads.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/StatCounters.h"
#include "core/SystemServices.h"
#include "net/TcpSocket.h"
#include "servent/NodeContext.h"
#include "servent/PeerConnections.h"
#include "servent/Servent.h"
#include "support/MemorySocket.h"
#include "support/ServentTestBed.h"
#include "support/FilterSetup.h"
#include "support/FreePort.h"

namespace {

std::string hostText(uint32_t ip, uint16_t port) { return HostText(HostAddr(ip, port)).text; }

int32_t countType(ServentTable& table, int32_t type)
{
    int32_t n = 0;
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) n += table.slot(i).type == type;
    return n;
}

// ---- Server thread -----------------------------------------------------------------------

class ServerPass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(threads.claimListeners()); }

    // Both listeners marked as listening without a socket or thread, so a pass
    // leaves them alone.
    void pretendListening(uint32_t since)
    {
        for (int i = 0; i < 2; ++i) threads.listener(i)->status = Servent::statusListening;
        threads.listener(0)->statusSince = since;
    }

    ServentTestBed bed;
    MaintenanceThreads threads{bed.context};
};

TEST_F(ServerPass, StartsBothListenersOnThePortAndTheOneAbove)
{
    uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    bed.manager.serverPort = port;
    bed.state.forceLookup = false;

    threads.serverPass();
    EXPECT_TRUE(bed.logged("Starting servers"));
    ASSERT_TRUE(waitUntil([&] {
        return bed.logged("Server started: " + hostText(loopbackIp, port)) &&
               bed.logged("Server started: " + hostText(loopbackIp, uint16_t(port + 1)));
    }));
    EXPECT_EQ(threads.listener(0)->status, Servent::statusListening);
    EXPECT_EQ(threads.listener(1)->status, Servent::statusListening);
    EXPECT_EQ(threads.listener(0)->allow, 0xFFu);
    EXPECT_EQ(threads.listener(1)->allow, NodeSettings::allowBroadcast);
    EXPECT_TRUE(bed.state.forceLookup);
    EXPECT_EQ(threads.listener(0)->type, Servent::typeServer);

    // A new port restarts both listeners there.
    uint16_t next = freePortPair();
    ASSERT_NE(next, 0);
    bed.manager.serverPort = next;
    bed.state.restartServers = true;
    EXPECT_TRUE(waitUntil([&] {
        threads.serverPass();
        return bed.logged("Server started: " + hostText(loopbackIp, next)) &&
               bed.logged("Server started: " + hostText(loopbackIp, uint16_t(next + 1)));
    }));
    EXPECT_FALSE(bed.state.restartServers);
}

// Holds a loopback port as another program would; -1 when it cannot.
int holdPort(uint16_t port) { return listenOnHeldPort(port); }

TEST_F(ServerPass, APortThatStaysTakenIsRetriedEveryPassAndReportedOnceAMinute)
{
    uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    int held[] = {holdPort(port), holdPort(uint16_t(port + 1))};
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    bed.manager.serverPort = port;
    auto count = [&](const std::string& line) {
        int n = 0;
        for (const std::string& l : bed.logLines()) n += l == line;
        return n;
    };
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) threads.serverPass();
    };

    passes(100);
    EXPECT_EQ(count("Starting servers"), 100);  // tried again on every pass
    EXPECT_EQ(count("Bad server: Can`t bind socket"), 2);  // once for each listener
    bed.fake().advance(59);
    passes(100);
    EXPECT_EQ(count("Bad server: Can`t bind socket"), 2);
    bed.fake().advance(1);
    passes(100);
    EXPECT_EQ(count("Bad server: Can`t bind socket"), 4);
    EXPECT_EQ(count("Starting servers"), 300);

    // Once the ports are free the next pass listens on them.
    for (int fd : held) ::close(fd);
    threads.serverPass();
    EXPECT_TRUE(waitUntil([&] { return bed.logged("Server started: " + hostText(loopbackIp, uint16_t(port + 1))); }));
    EXPECT_EQ(count("Bad server: Can`t bind socket"), 4);
}

TEST_F(ServerPass, NoIncomingConnectionWithinTheTimeoutMeansFirewalled)
{
    uint32_t now = bed.fake().getTime();
    pretendListening(now);
    bed.state.firewallState = NodeSettings::firewallUnknown;

    bed.fake().advance(30);
    threads.serverPass();
    EXPECT_EQ(bed.state.firewallState, NodeSettings::firewallUnknown);

    bed.fake().advance(1);
    threads.serverPass();
    EXPECT_EQ(bed.state.firewallState, NodeSettings::firewallOn);
    EXPECT_TRUE(bed.logged("Server has had no incoming connections"));
}

TEST_F(ServerPass, AReachableNodeStaysReachable)
{
    pretendListening(bed.fake().getTime());
    bed.state.firewallState = NodeSettings::firewallOff;
    bed.fake().advance(3600);
    threads.serverPass();
    EXPECT_EQ(bed.state.firewallState, NodeSettings::firewallOff);
    EXPECT_FALSE(bed.logged("Server has had no incoming connections"));
}

TEST_F(ServerPass, ForcesALookupOnceADay)
{
    pretendListening(0);
    bed.state.forceLookup = false;
    threads.serverPass();
    EXPECT_TRUE(bed.state.forceLookup);

    bed.state.forceLookup = false;
    bed.fake().advance(86399);
    threads.serverPass();
    EXPECT_FALSE(bed.state.forceLookup);

    bed.fake().advance(1);
    threads.serverPass();
    EXPECT_TRUE(bed.state.forceLookup);
}

TEST_F(ServerPass, ServingOffStopsIncomingConnectionsAndFirewallsTheNode)
{
    pretendListening(0);
    Servent& in = bed.table.slot(5);
    in.type = Servent::typeIn;
    in.thread.active = true;
    Servent& out = bed.table.slot(6);
    out.type = Servent::typeOut;
    out.thread.active = true;
    bed.manager.autoServe = false;

    threads.serverPass();
    EXPECT_FALSE(in.thread.active);
    EXPECT_TRUE(out.thread.active);
    EXPECT_FALSE(threads.listener(0)->thread.active);
    EXPECT_EQ(bed.state.firewallState, NodeSettings::firewallOn);
    EXPECT_FALSE(bed.logged("Starting servers"));
}

// ---- Connect thread -------------------------------------------------------------------------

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
    MaintenanceThreads threads{bed.context};
};

TEST_F(ConnectPass, TooFewHostsAskTheBootstrapHostOnceWhileItsSlotIsHeld)
{
    threads.connectPass(UniqueId());
    ASSERT_EQ(countType(bed.table, Servent::typeLookup), 1);
    EXPECT_TRUE(bed.logged("Lookup: " + peerText(1)));
    EXPECT_FALSE(bed.state.forceLookup);
    Servent* lookup = bed.table.findSlotByHost(loopbackIp, closedPort, UniqueId());
    ASSERT_NE(lookup, nullptr);
    EXPECT_EQ(lookup->type, Servent::typeLookup);

    // Even a forced lookup leaves the bootstrap host alone while its slot is in use.
    bed.state.forceLookup = true;
    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 1);
}

TEST_F(ConnectPass, ABootstrapHostThatCannotBeTriedIsHeldBackLikeAFailedOne)
{
    addFilter(bed.manager.filters, loopbackIp, AddressFilter::flagBan);
    const std::string refused = "Unable to open connection to " + peerText(1) + " - Servent not allowed";

    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    bed.state.forceLookup = true;
    for (int i = 0; i < 10; ++i) threads.connectPass(UniqueId());
    int attempts = 0;
    for (const std::string& line : bed.logLines()) attempts += line == refused;
    EXPECT_EQ(attempts, 1);

    bed.fake().advance(30);
    threads.connectPass(UniqueId());
    attempts = 0;
    for (const std::string& line : bed.logLines()) attempts += line == refused;
    EXPECT_EQ(attempts, 2);
}

TEST_F(ConnectPass, NoBootstrapHostMeansNoLookup)
{
    bed.manager.lookupHost.set("");
    bed.state.forceLookup = true;
    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    EXPECT_FALSE(bed.loggedContaining("Lookup:"));
    EXPECT_FALSE(bed.loggedContaining("Unable to open connection"));

    // A known peer is still tried (on loopback: the test reaches nobody else).
    cachePeer(peerAt(5).ip, peerAt(5).port);
    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    EXPECT_TRUE(bed.logged("Starting outgoing to " + peerText(5)));

    // The default names nobody (checked last: a new settings object resets the log switches).
    EXPECT_STREQ(NodeSettings(bed.fake()).lookupHost.get().text(), "");
}

TEST_F(ConnectPass, EnoughConnectedPeersMeanNothingToDo)
{
    for (int i = 0; i < 3; ++i) place(i, Servent::typeIn, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 1 + i), 7144));
    cachePeer(peerAt(50).ip, peerAt(50).port);
    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 0);

    // A forced lookup still goes ahead.
    bed.state.forceLookup = true;
    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 1);
}

TEST_F(ConnectPass, OutgoingLimitStopsNewAttempts)
{
    bed.manager.maxTryout = 0;  // no lookups
    cachePeer(peerAt(50).ip, peerAt(50).port);
    for (int i = 0; i < 3; ++i)
        place(i, Servent::typeOut, Servent::statusConnecting, HostAddr(ipOf(198, 51, 100, 1 + i), 7144));
    threads.connectPass(UniqueId());
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 3);

    bed.table.slot(2).reset(true);
    threads.connectPass(UniqueId());
    Servent* started = bed.table.findSlotByHostAndType(Servent::typeOut, peerAt(50).ip, closedPort, UniqueId());
    ASSERT_NE(started, nullptr);
    EXPECT_FALSE(started->priority);
    EXPECT_TRUE(bed.logged("Starting outgoing to " + peerText(50)));
}

TEST_F(ConnectPass, AHostThatAlreadyHasASlotIsDroppedFromTheCache)
{
    bed.manager.maxTryout = 0;
    HostAddr peer = peerAt(50);
    cachePeer(peer.ip, peer.port);
    place(4, Servent::typeIn, Servent::statusConnected, peer);

    EXPECT_FALSE(openPeerConnection(bed.context, peer, UniqueId(), false));
    threads.connectPass(UniqueId());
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
    for (int i = 0; i < 5; ++i) threads.connectPass(UniqueId());
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 1);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 0) << "no second connection to the same host";

    // Once the bootstrap connection has ended, the host is a peer like any other.
    bed.table.slot(3).reset(true);
    bed.manager.maxTryout = 0;
    threads.connectPass(UniqueId());
    EXPECT_NE(bed.table.findSlotByHostAndType(Servent::typeOut, root.ip, root.port, UniqueId()), nullptr);
}

TEST_F(ConnectPass, ACachedHostThatCannotBeTriedLeavesTheCache)
{
    bed.manager.maxTryout = 0;
    HostAddr banned(ipOf(203, 0, 113, 60), 7144);
    addFilter(bed.manager.filters, banned.ip, AddressFilter::flagBan);
    cachePeer(banned.ip, banned.port);
    cachePeer(peerAt(61).ip, peerAt(61).port, 1);  // older, so the banned host is tried first
    for (int i = 0; i < 5; ++i) threads.connectPass(UniqueId());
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
    threads.connectPass(UniqueId());
    EXPECT_FALSE(out.thread.active);
    EXPECT_TRUE(in.thread.active);
    EXPECT_EQ(countType(bed.table, Servent::typeLookup), 0);
}

TEST_F(ConnectPass, UrlArgumentsStartPriorityConnectionsOnBothNetworks)
{
    UniqueId channel;
    channel.generate(bed.fake());
    std::string url = "/stream/ABCDEF.mp3?ip=" + peerText(5) + "&pip=" + peerText(7) + "&other=1";
    connectFromUrlArgs(bed.context, url.data(), channel, true);
    EXPECT_STREQ(url.c_str(), "/stream/ABCDEF.mp3");

    Servent* pub = bed.table.findSlotByHost(peerAt(5).ip, closedPort, UniqueId());
    Servent* priv = bed.table.findSlotByHost(peerAt(7).ip, closedPort, channel);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(pub->type, Servent::typeOut);
    EXPECT_TRUE(pub->priority);
    EXPECT_TRUE(priv->priority);
    EXPECT_TRUE(priv->networkID.equals(channel));
    EXPECT_TRUE(bed.logged("Added connection: " + peerText(5)));
    EXPECT_TRUE(bed.logged("Added private connection: " + peerText(7)));

    // The same hosts again: nothing new is started or logged.
    std::string again = "/x?ip=" + peerText(5);
    connectFromUrlArgs(bed.context, again.data(), channel, true);
    EXPECT_EQ(countType(bed.table, Servent::typeOut), 2);

    char plain[] = "/stream/ABCDEF.mp3";
    connectFromUrlArgs(bed.context, plain, channel, true);
    EXPECT_STREQ(plain, "/stream/ABCDEF.mp3");
}

TEST_F(ConnectPass, UrlPeersAreAddressesFewPerRequestAndFewPerMinute)
{
    UniqueId channel;
    auto ask = [&](const std::string& options, bool trusted = true) {
        std::string url = "/stream/ABCDEF.mp3?" + options;
        connectFromUrlArgs(bed.context, url.data(), channel, trusted);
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

    EXPECT_EQ(choosePeer(bed.context, publicOwn, UniqueId()).address.ip, ipOf(203, 0, 113, 2));
    EXPECT_EQ(choosePeer(bed.context, lanOwn, UniqueId()).address.ip, ipOf(192, 168, 1, 9));
    EXPECT_EQ(choosePeer(bed.context, publicOwn, other).address.ip, ipOf(203, 0, 113, 5));

    // A host already connected out is passed over.
    place(0, Servent::typeOut, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 2), 7144));
    EXPECT_EQ(choosePeer(bed.context, publicOwn, UniqueId()).address.ip, ipOf(203, 0, 113, 3));

    // This machine's own address without a port is never chosen.
    cache.rememberHost(HostAddr(publicOwn, 0), hostServent, 999, UniqueId());
    EXPECT_EQ(choosePeer(bed.context, publicOwn, UniqueId()).address.ip, ipOf(203, 0, 113, 3));

    cache.clear();
    HostCacheEntry none = choosePeer(bed.context, publicOwn, UniqueId());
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
        EXPECT_EQ(pickPeerToConnect(bed.context, UniqueId()).address.ip, lan ? ipOf(192, 168, 1, 9) : 0u) << fixed;
    }
}

// ---- Idle thread -----------------------------------------------------------------------------

// The bed's node, with the settings file write counted instead of done.
class CountingContext : public NodeContext {
public:
    explicit CountingContext(ServentTestBed& bed) : NodeContext(bed.fake(), bed.recorder, bed.manager, bed.state, bed.channels, bed.table) {}
    bool saveSettings() override
    {
        ++saves;
        return true;
    }
    int saves = 0;
};

class IdlePass : public ::testing::Test {
protected:
    Servent& place(int32_t index, int32_t type, uint32_t since, const HostAddr& host)
    {
        Servent& s = bed.table.slot(index);
        s.type = type;
        s.status = Servent::statusConnected;
        s.statusSince = since;
        s.setSocket(socketFor(host));
        s.thread.active = true;
        return s;
    }

    ServentTestBed bed;
    MaintenanceThreads threads{bed.context};
};

TEST_F(IdlePass, StopsTheLongestConnectedOutgoingPeerAboveTheLimit)
{
    bed.manager.maxOutgoing = 3;
    place(0, Servent::typeOut, 300, HostAddr(ipOf(203, 0, 113, 1), 7144));
    place(1, Servent::typeOut, 100, HostAddr(ipOf(203, 0, 113, 2), 7145));
    place(2, Servent::typeOut, 200, HostAddr(ipOf(203, 0, 113, 3), 7144));
    place(3, Servent::typeOut, 400, HostAddr(ipOf(203, 0, 113, 4), 7144));

    threads.idlePass();
    EXPECT_FALSE(bed.table.slot(1).thread.active);
    EXPECT_TRUE(bed.table.slot(0).thread.active);
    EXPECT_TRUE(bed.table.slot(2).thread.active);
    EXPECT_TRUE(bed.logged("Killing outgoing (4): 203.0.113.2:7145"));

    // Three left: within the limit.
    threads.idlePass();
    EXPECT_TRUE(bed.table.slot(2).thread.active);
}

TEST_F(IdlePass, IncomingPeersAreKilledOneAPassAndNeverWithoutALimit)
{
    for (int i = 0; i < 8; ++i) place(i, Servent::typeIn, uint32_t(100 + i), HostAddr(ipOf(203, 0, 113, 10 + i), 7144));
    bed.manager.maxIncoming = 0;
    threads.idlePass();
    EXPECT_EQ(bed.table.countActive(Servent::typeIn), 8);

    bed.manager.maxIncoming = 6;
    threads.idlePass();
    EXPECT_EQ(bed.table.countActive(Servent::typeIn), 7);
    EXPECT_FALSE(bed.table.slot(0).thread.active);
    EXPECT_TRUE(bed.logged("Killing incoming (8): 203.0.113.10:7144"));
}

// A connection asleep until its next keep-alive (seconds away) learns of the
// kill at once: the kill wakes its wait, as queued packets do.
TEST_F(IdlePass, AKilledConnectionIsWokenFromItsWait)
{
    bed.manager.maxIncoming = 1;
    std::vector<MemorySocket*> sockets;
    for (int i = 0; i < 2; ++i) {
        Servent& s = place(i, Servent::typeIn, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 20 + i), 7144));
        s.statusSince = uint32_t(100 + i);
        sockets.push_back(giveSocket(s, std::make_unique<MemorySocket>(HostAddr(ipOf(203, 0, 113, 20 + i), 7144))));
    }
    threads.idlePass();
    EXPECT_FALSE(bed.table.slot(0).thread.active);
    EXPECT_EQ(sockets[0]->wakes.load(), 1);
    EXPECT_EQ(sockets[1]->wakes.load(), 0);

    // Serving switched off stops every incoming connection the same way.
    bed.manager.autoServe = false;
    bed.table.slot(0).thread.active = true;
    threads.serverPass();
    EXPECT_GE(sockets[1]->wakes.load(), 1);
}

TEST_F(IdlePass, ShutdownCountdownSavesAndExitsWhenItRunsOut)
{
    CountingContext app(bed);
    MaintenanceThreads counted{app};
    bed.state.shutdownCountdown = 3;
    counted.idlePass();
    counted.idlePass();
    EXPECT_EQ(app.saves, 0);
    EXPECT_FALSE(bed.fake().exitRequested);

    counted.idlePass();
    EXPECT_EQ(app.saves, 1);
    EXPECT_TRUE(bed.fake().exitRequested);
    EXPECT_EQ(bed.state.shutdownCountdown, 0);

    // Nothing more once it has run out.
    counted.idlePass();
    EXPECT_EQ(app.saves, 1);
}

TEST_F(IdlePass, RatesAreUpdatedOnEachPass)
{
    bed.fake().stats().reset();
    threads.idlePass();  // sets the starting point
    bed.fake().stats().add(StatCounters::bytesIn, 5000);
    bed.fake().advance(5);
    threads.idlePass();
    EXPECT_EQ(bed.fake().stats().perSec(StatCounters::bytesIn), 1000u);
}

}  // namespace
