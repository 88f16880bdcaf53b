/*
 * Runs the server and idle passes of the maintenance threads by hand, one call at a time, against
 * a test bed whose fake clock moves when a test advances it, so time limits can be checked to the
 * second without waiting. The server tests either let a pass open real listeners on a free pair of
 * ports or mark both listeners as already listening, which leaves the pass its timed checks. The
 * idle tests fill servent slots with connected peers that have no thread behind them, then look at
 * which active flags a pass cleared. Both kinds read their results from the bed's shared table,
 * state and log.
 */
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
#include "servent/Servent.h"
#include "support/MemorySocket.h"
#include "support/ServentTestBed.h"
#include "support/FilterSetup.h"
#include "support/FreePort.h"

namespace {

// Builds the address text that log lines contain, since the ports are picked at run time and can't
// be written into the expected lines.
std::string hostText(uint32_t ip, uint16_t port) { return HostText(HostAddr(ip, port)).text; }

// ---- Server thread -----------------------------------------------------------------------

class ServerPass : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test reaches for a listener
    // that was not claimed.
    void SetUp() override { ASSERT_TRUE(threads.claimListeners()); }

    // Both listeners marked as listening without a socket or thread, so a pass
    // leaves them alone.
    void pretendListening(uint32_t since)
    {
        // Listener 0 alone gets a start time; the firewall test below counts its timeout from it.
        for (int i = 0; i < 2; ++i) threads.listener(i)->status = Servent::statusListening;
        threads.listener(0)->statusSince = since;
    }

    // Declared before the threads, which are built from its context and peers and must be
    // destroyed first.
    ServentTestBed bed;
    MaintenanceThreads threads{bed.context, bed.peers};
};

TEST_F(ServerPass, StartsBothListenersOnThePortAndTheOneAbove)
{
    // The port above must be free too, because the second listener takes port + 1.
    uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    bed.manager.serverPort = port;
    // Cleared first, so that the true expected further down can only come from the pass that
    // starts the servers.
    bed.state.forceLookup = false;

    threads.serverPass();
    EXPECT_TRUE(bed.logged("Starting servers"));
    // The listeners may report after the pass has returned, so the lines are awaited instead of
    // checked at once.
    ASSERT_TRUE(waitUntil([&] {
        return bed.logged("Server started: " + hostText(loopbackIp, port)) &&
               bed.logged("Server started: " + hostText(loopbackIp, uint16_t(port + 1)));
    }));
    EXPECT_EQ(threads.listener(0)->status, Servent::statusListening);
    EXPECT_EQ(threads.listener(1)->status, Servent::statusListening);
    // The lower port admits everything and the upper one broadcasts alone: with 7300 as the port,
    // 7301 would turn away players and peers.
    EXPECT_EQ(threads.listener(0)->allow, 0xFFu);
    EXPECT_EQ(threads.listener(1)->allow, NodeSettings::allowBroadcast);
    EXPECT_TRUE(bed.state.forceLookup);
    EXPECT_EQ(threads.listener(0)->type, Servent::typeServer);

    // A new port restarts both listeners there.
    uint16_t next = freePortPair();
    ASSERT_NE(next, 0);
    bed.manager.serverPort = next;
    bed.state.restartServers = true;
    // The pass sits inside the wait condition because one call need not complete the restart: it
    // is repeated until both listeners report the new port.
    EXPECT_TRUE(waitUntil([&] {
        threads.serverPass();
        return bed.logged("Server started: " + hostText(loopbackIp, next)) &&
               bed.logged("Server started: " + hostText(loopbackIp, uint16_t(next + 1)));
    }));
    // The request is used up by the restart; left set, it would ask later passes to restart the
    // listeners again.
    EXPECT_FALSE(bed.state.restartServers);
}

// Holds a loopback port as another program would; -1 when it cannot.
int holdPort(uint16_t port) { return listenOnHeldPort(port); }

TEST_F(ServerPass, APortThatStaysTakenIsRetriedEveryPassAndReportedOnceAMinute)
{
    uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    // Both ports of the pair are held, so both listeners fail to bind and every report adds two
    // lines.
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

    // The clock stands still during these hundred passes, so the retries show up a hundred times
    // while the error is reported once per listener.
    passes(100);
    EXPECT_EQ(count("Starting servers"), 100);  // tried again on every pass
    EXPECT_EQ(count("Bad server: Can`t bind socket"), 2);  // once for each listener
    // At 59 seconds the next report is not yet due; the one second added below makes it 60 and
    // brings the count from 2 to 4.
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

    // The timeout must be exceeded, not just reached: 30 seconds after the start the state is
    // still unknown, and at 31 it turns to firewalled.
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
    // An hour is far beyond the 30 seconds that decide for an unknown node, so it is the known
    // state that keeps this one reachable.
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
    // The day is counted from the pass that forced the last lookup: 86399 seconds later nothing
    // happens, and one second more completes the 86400.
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
    // One incoming and one outgoing connection side by side show that switching off serving stops
    // the first and spares the second.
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

// ---- Idle thread -----------------------------------------------------------------------------

// The bed's node, with the settings file write counted instead of done.
class CountingContext : public NodeContext {
public:
    // Shares the bed's manager, state, channels and table, so a pass run with this context acts on
    // the same node the test inspects.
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
    // Makes a slot look like a connected peer. The smaller the start time, the longer it counts as
    // connected; the socket supplies the address for the kill line, and the active flag is what a
    // pass clears and countActive counts.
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
    MaintenanceThreads threads{bed.context, bed.peers};
};

TEST_F(IdlePass, StopsTheLongestConnectedOutgoingPeerAboveTheLimit)
{
    // Four peers against a limit of three. Slot 1 has the smallest start time, 100, and so is the
    // oldest. The 4 in the log line is the number before the kill.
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
    // Zero stands for no limit; it does not mean that no incoming peer may stay.
    bed.manager.maxIncoming = 0;
    threads.idlePass();
    EXPECT_EQ(bed.table.countActive(Servent::typeIn), 8);

    // Eight peers are two above the limit, yet one pass stops just one of them, the oldest in slot
    // 0, and leaves seven.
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
        // This is the age that counts: 100 makes slot 0 older than slot 1 with 101, so slot 0 is
        // the one to go.
        s.statusSince = uint32_t(100 + i);
        // The slot owns the socket; the vector holds plain pointers, which are good as long as the
        // slots keep their sockets.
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
    // Needs its own set of passes, because the fixture's run on the bed's context, where a save
    // would not be counted.
    MaintenanceThreads counted{app, bed.peers};
    // Each pass takes one off: 3 becomes 2, then 1, and the third pass reaches 0, saves and asks
    // to exit. At 0 the countdown is idle, so a fourth pass does not save again.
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
    // 5000 bytes over the 5 seconds between the two passes make 1000 a second.
    bed.fake().stats().add(StatCounters::bytesIn, 5000);
    bed.fake().advance(5);
    threads.idlePass();
    EXPECT_EQ(bed.fake().stats().perSec(StatCounters::bytesIn), 1000u);
}

}  // namespace
