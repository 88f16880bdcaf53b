/*
 * Drives connection slots and the listener that fills them. The ServentSlot tests call a slot
 * directly, with a fake clock and without a running listener. The Listener tests start a real one
 * on a free loopback port and act as its clients, reading until the node closes. There a
 * connection first waits in the request gate and takes an incoming slot once its request has
 * arrived. Slots, counts and log lines change on other threads, so these tests poll with waitUntil
 * wherever an effect may come after the client has seen its answer.
 */
#include "servent/Servent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "net/TcpSocket.h"
#include "servent/RequestGate.h"
#include "servent/ServentTable.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"
#include "support/FilterSetup.h"

namespace {

// Turns the outcome into text so that a refusal and a success can be compared alike. Only
// GeneralException is caught; another exception would escape and fail the test.
std::string thrownBy(const std::function<void()>& f)
{
    try {
        f();
    } catch (const GeneralException& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

class ServentSlot : public ::testing::Test {
protected:
    ServentTestBed bed;
    // Bound to a slot inside bed, so bed has to be declared first: members are initialised in the
    // order of their declaration.
    Servent& slot = bed.table.slot(0);
};

// Every field checked after the reset for a changed value is first moved away from its idle one
// where the test can do so; a reset that forgot it would otherwise pass unnoticed.
TEST_F(ServentSlot, ResetReturnsEveryFieldToItsIdleValue)
{
    Servent& s = *bed.table.claimSlot();
    s.setSocket(socketFor(HostAddr(ipOf(203, 0, 113, 5), 7144)));
    s.allow = 4;
    s.push.channelIndex = 3;
    s.push.targetIp = ipOf(198, 51, 100, 4);
    s.push.askedVia = 1;
    s.push.id.generate(bed.fake());
    s.setSendPos(9);
    s.setAgent("Player/1");
    UniqueId id, channel;
    id.generate(bed.fake());
    channel.generate(bed.fake());
    s.setNetworkID(id);
    s.setChannelId(channel);
    // Connected is one of the statuses that take a time, so the later check for statusSince being
    // 0 has something to clear.
    s.setStatus(Servent::statusConnected);
    Servent::Labels shown = s.labels();
    EXPECT_STREQ(shown.agent, "Player/1");
    EXPECT_TRUE(shown.networkID == id);
    EXPECT_TRUE(shown.channelId == channel);

    s.reset(true);

    EXPECT_EQ(s.type, Servent::typeNone);
    EXPECT_EQ(s.status, Servent::statusNone);
    EXPECT_EQ(s.socket(), nullptr);
    EXPECT_EQ(s.remoteHost().ip, 0u);
    // Idle means all eight allow bits set, not none: a slot is restricted only by whoever sets
    // allow after the reset.
    EXPECT_EQ(s.allow, 255u);
    EXPECT_EQ(s.push.channelIndex, -1);
    EXPECT_EQ(s.push.targetIp, 0u);
    EXPECT_EQ(s.push.askedVia, 0u) << "a free slot is no push reply";
    EXPECT_FALSE(s.push.id.isNonZero());
    EXPECT_EQ(s.labels().sendPos, 0);
    EXPECT_EQ(s.statusSince, 0u);
    EXPECT_STREQ(s.agent, "");
    EXPECT_FALSE(s.networkID.isNonZero());
    EXPECT_FALSE(s.channelId.isNonZero());
    EXPECT_FALSE(s.thread.active);
    // The labels are fetched again, since they have to follow the reset as the plain fields do.
    shown = s.labels();
    EXPECT_STREQ(shown.agent, "");
    EXPECT_FALSE(shown.networkID.isNonZero());
    EXPECT_FALSE(shown.channelId.isNonZero());
}

// The capacity includes the terminating zero, so capacity - 1 characters survive and 41 of these
// are cut. A null agent is accepted and clears the field.
TEST_F(ServentSlot, AnAgentTooLongForItsFieldIsCut)
{
    const std::string longAgent(Servent::agentCapacity + 40, 'a');
    slot.setAgent(longAgent.c_str());
    EXPECT_EQ(std::string(slot.labels().agent), longAgent.substr(0, Servent::agentCapacity - 1));
    slot.setAgent(nullptr);
    EXPECT_STREQ(slot.labels().agent, "");
}

TEST_F(ServentSlot, ResetKeepsTheTypeOfAServerSlot)
{
    // With keepType set, reset clears the status but leaves the type, so the slot stays reserved
    // for its server. Without it the type goes back to typeNone.
    slot.keepType = true;
    slot.type = Servent::typeServer;
    slot.status = Servent::statusListening;
    slot.reset(true);
    EXPECT_EQ(slot.type, Servent::typeServer);
    EXPECT_EQ(slot.status, Servent::statusNone);
}

TEST_F(ServentSlot, EnsureSlotFreeNamesWhatIsInTheWay)
{
    slot.setSocket(socketFor(HostAddr(loopbackIp, 1)));
    EXPECT_EQ(thrownBy([&] { slot.ensureSlotFree(); }), "Socket already set");
    // The socket is cleared first so that the thread flag alone is in the way. No thread is
    // started here; the flag is set and cleared by hand.
    slot.reset(true);
    slot.thread.active = true;
    EXPECT_EQ(thrownBy([&] { slot.ensureSlotFree(); }), "Thread already active");
    slot.thread.active = false;
    EXPECT_EQ(thrownBy([&] { slot.ensureSlotFree(); }), "(nothing thrown)");
}

TEST_F(ServentSlot, StatusTimeIsTakenOnlyForHandshakeConnectedAndListening)
{
    struct Case {
        int32_t status;
        bool stamps;
    } cases[] = {
        {Servent::statusConnecting, false}, {Servent::statusProtocol, false}, {Servent::statusHandshake, true},
        {Servent::statusConnected, true},   {Servent::statusClosing, false},  {Servent::statusListening, true},
        {Servent::statusRefused, false},    {Servent::statusTimeout, false},
    };
    for (const Case& c : cases) {
        slot.reset(true);
        // The 7 is a marker put in after reset, which would zero it. The clock then moves on, so a
        // stamped time differs from both the marker and the previous case's time.
        slot.statusSince = 7;
        bed.fake().advance(10);
        slot.setStatus(c.status);
        EXPECT_EQ(slot.status, c.status);
        EXPECT_EQ(slot.statusSince, c.stamps ? bed.fake().getTime() : 7u) << Servent::statusName(c.status);
    }
    // Setting the same status again keeps the first time.
    uint32_t first = slot.statusSince;
    bed.fake().advance(10);
    slot.setStatus(slot.status);
    EXPECT_EQ(slot.statusSince, first);
}

// Each refused case breaks one condition and leaves the others met: an address, no ban, a network
// filter that covers the host, and the wanted bit in allow. Only the first case meets them all.
TEST_F(ServentSlot, PermitsNeedsAValidUnbannedNetworkHostAndTheAllowBit)
{
    AddressFilterTable& filters = bed.manager.filters;
    struct Case {
        const char* what;
        uint32_t ip;
        uint32_t allow;
        uint32_t ban;  // mask of a ban filter, 0 for none
        bool openNetwork;
        bool expected;
    } cases[] = {
        {"public host, default filters", ipOf(203, 0, 113, 5), 255, 0, true, true},
        {"no address", 0, 255, 0, true, false},
        {"banned", ipOf(203, 0, 113, 5), 255, ipOf(203, 0, 113, 5), true, false},
        {"banned by a wildcard", ipOf(203, 0, 113, 5), 255, ipOf(203, 0, 113, 255), true, false},
        {"outside every network filter", ipOf(203, 0, 113, 5), 255, 0, false, false},
        {"listener lacks the bit", ipOf(203, 0, 113, 5), NodeSettings::allowBroadcast, 0, true, false},
    };
    for (const Case& c : cases) {
        // The filters are rebuilt for each case, or a ban from one row would still refuse the
        // next.
        filters.clear();
        if (c.openNetwork) addFilter(filters, 0xFFFFFFFFu, AddressFilter::flagNetwork);
        addFilter(filters, loopbackIp, AddressFilter::flagNetwork | AddressFilter::flagPrivate);
        if (c.ban) addFilter(filters, c.ban, AddressFilter::flagBan);

        slot.reset(true);
        slot.setSocket(socketFor(HostAddr(c.ip, 7144)));
        // Set after the reset, which puts allow back to 255. The bit asked for below is allowHTML,
        // so a slot with allowBroadcast alone is refused.
        slot.allow = c.allow;
        EXPECT_EQ(slot.permits(NodeSettings::allowHTML), c.expected) << c.what;
    }
}

// The failure does not reach the caller as an exception: it is logged, the slot is reset and false
// is returned. The log names the host that was asked for, not the one the old socket held, and
// that old socket is dropped as well.
TEST_F(ServentSlot, StartOutgoingOnASlotStillHoldingASocketFailsAndFreesIt)
{
    Servent& s = *bed.table.claimSlot();
    s.setSocket(socketFor(HostAddr(loopbackIp, 1)));
    EXPECT_FALSE(s.startOutgoing(HostAddr(ipOf(203, 0, 113, 5), 7144), Servent::typeOut));
    EXPECT_TRUE(bed.logged("Unable to open connection to 203.0.113.5:7144 - Socket already set"));
    EXPECT_EQ(s.type, Servent::typeNone);
    EXPECT_EQ(s.socket(), nullptr);
}

TEST_F(ServentSlot, StartOutgoingToAHostTheFiltersRefuseFreesTheSlot)
{
    // Bans the exact address, so the refusal comes from the filters. The slot is handed back just
    // as after any other failed start, or each refused host would use one up.
    addFilter(bed.manager.filters, ipOf(198, 51, 100, 7), AddressFilter::flagBan);
    Servent& s = *bed.table.claimSlot();
    EXPECT_FALSE(s.startOutgoing(HostAddr(ipOf(198, 51, 100, 7), 7200), Servent::typeOut));
    EXPECT_TRUE(bed.logged("Unable to open connection to 198.51.100.7:7200 - Servent not allowed"));
    EXPECT_EQ(s.type, Servent::typeNone);
}

// ---- Listener --------------------------------------------------------------------------

class Listener : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests may rely on a
    // listening server. keepType is set before the start so that a later reset of this slot keeps
    // it as a server. The listening status is polled for because it may be set after startListener
    // has returned.
    void SetUp() override
    {
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        server = bed.table.claimSlot();
        server->keepType = true;
        server->allow = 255;
        ASSERT_TRUE(server->startListener(HostAddr(loopbackIp, port)));
        ASSERT_TRUE(waitUntil([&] { return server->status == Servent::statusListening; }));
    }

    ServentTestBed bed;
    uint16_t port = 0;
    // Points into the table of bed, which owns the slot; nothing here deletes it.
    Servent* server = nullptr;
};

TEST_F(Listener, AcceptedConnectionGetsAnIncomingSlotAndTheFirewallStaysForLoopback)
{
    EXPECT_TRUE(waitUntil([&] { return bed.logged("Server started: 127.0.0.1:" + std::to_string(port)); }));
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // An empty line is already a complete request, of no known kind, so the node answers 400
    // without waiting for more.
    ASSERT_TRUE(sendText(fd, "\r\n"));
    EXPECT_EQ(readUntilClosed(fd), "HTTP/1.0 400 Bad Request\r\n\r\n");
    ::close(fd);
    // A connection from this machine proves nothing about being reachable from outside, so the
    // state must stay unknown.
    EXPECT_EQ(bed.state.firewallState, NodeSettings::firewallUnknown);
    // The incoming slot frees itself once its connection has ended.
    EXPECT_TRUE(waitUntil([&] { return bed.table.countActive(Servent::typeIn) == 0; }));
}

TEST_F(Listener, FullTableClosesNewcomersAndKeepsListening)
{
    // Claims slots until claimSlot returns null. The listener holds one itself, so defaultSlots -
    // 1 are left to take.
    std::vector<Servent*> taken;
    while (Servent* s = bed.table.claimSlot()) taken.push_back(s);
    ASSERT_EQ(taken.size(), size_t(ServentTable::defaultSlots - 1));

    // Two newcomers, since the second shows that the accept loop goes on after turning the first
    // away. Neither sends anything; the close comes without a request.
    for (int i = 0; i < 2; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readUntilClosed(fd), "");  // closed without a word
        ::close(fd);
    }
    // The log is read without waiting, so the line must be written before the newcomer's socket is
    // closed.
    int outOfServents = 0;
    for (const std::string& line : bed.logLines()) outOfServents += line == "Out of servents";
    EXPECT_EQ(outOfServents, 2);
    EXPECT_EQ(server->status, Servent::statusListening);

    // One slot comes free and the next connection is served in it.
    taken.back()->reset(true);
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "HELLO\r\n"));
    EXPECT_EQ(readUntilClosed(fd), "HTTP/1.0 400 Bad Request\r\n\r\n");
    ::close(fd);
}

// Sends what a slow client sends: the start, then one byte each 50 ms until the
// node answers or closes (at most 3 s); returns everything the node answered.
std::string trickle(int fd, const std::string& start)
{
    // A failed first send gives a text that no expected answer equals, so the caller's comparison
    // fails and shows it.
    if (!sendText(fd, start)) return "(send failed)";
    for (int i = 0; i < 60; ++i) {
        pollfd p{fd, POLLIN, 0};
        // Poll returns above 0 when an answer can be read or the node has closed. A result of 0
        // means 50 ms of silence, and the next byte goes out.
        if (::poll(&p, 1, 50) > 0) break;
        // A send that fails means the node has closed already; what it answered may still be there
        // to read.
        if (!sendText(fd, "x")) break;
    }
    return readUntilClosed(fd, std::chrono::seconds(1));
}

TEST_F(Listener, ASlowRequestIsCutAtItsDeadline)
{
    // Bytes keep coming every 50 ms, so a limit on silence would never strike. The deadline has to
    // run over the request as a whole, and must pass within the 3 s that trickle keeps sending.
    bed.manager.requestDeadline = 300;
    const uint32_t client = ipOf(127, 0, 0, 2);
    // A trickled first line, and a first line followed by a trickled header.
    for (const char* start : {"GET /adm", "GET / HTTP/1.0\r\nHost: "}) {
        int fd = connectLoopbackFrom(client, port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(trickle(fd, start), "HTTP/1.0 408 Request Timeout\r\n\r\n") << start;
        ::close(fd);
    }
    EXPECT_TRUE(bed.loggedWithOrigin("Incoming HTTP error: HTTP/1.0 408 Request Timeout"));
    EXPECT_TRUE(waitUntil([&] { return bed.table.countFromAddress(client) == 0; }));
}

TEST_F(Listener, OneAddressHoldsAtMostItsLimitWhileOthersAndPrivateOnesGetIn)
{
    bed.manager.maxIncomingPerHost = 2;
    const uint32_t crowd = ipOf(127, 0, 0, 2);
    std::vector<int> held;
    // Keeps the connection open in held, since a closed one would drop out of the count. A failed
    // connect is returned but not stored.
    auto hold = [&](uint32_t from) {
        int fd = connectLoopbackFrom(from, port);
        if (fd >= 0) held.push_back(fd);
        return fd;
    };
    for (int i = 0; i < 2; ++i) ASSERT_GE(hold(crowd), 0);
    // Both must be counted before the extra one connects, or it could be let in as one of the
    // first two.
    ASSERT_TRUE(waitUntil([&] { return bed.table.countFromAddress(crowd) == 2; }));

    int extra = connectLoopbackFrom(crowd, port);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(readUntilClosed(extra, std::chrono::seconds(2)), "");  // closed without a word
    ::close(extra);
    EXPECT_TRUE(waitUntil([&] { return bed.loggedContaining("Too many connections from 127.0.0.2"); }));

    // Another address gets in; so does a private one past the limit (127.0.0.1,
    // private under the default filters).
    for (int i = 0; i < 2; ++i) ASSERT_GE(hold(loopbackIp), 0);
    ASSERT_TRUE(waitUntil([&] { return bed.table.countFromAddress(loopbackIp) == 2; }));
    // The first address has no connection yet. The second already holds two, the limit, and is let
    // in because it is private.
    for (uint32_t from : {ipOf(127, 0, 0, 3), loopbackIp}) {
        int fd = connectLoopbackFrom(from, port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendText(fd, "HELLO\r\n"));
        EXPECT_EQ(readUntilClosed(fd), "HTTP/1.0 400 Bad Request\r\n\r\n") << from;
        ::close(fd);
    }
    // The crowd's own two connections were neither closed nor replaced while the others were
    // served.
    EXPECT_EQ(bed.table.countFromAddress(crowd), 2);
    for (int fd : held) ::close(fd);
}

TEST_F(Listener, TheAdminPageIsServedWhileSlowClientsHoldConnections)
{
    // More slow clients than the table has slots, all from one address.
    const uint32_t crowd = ipOf(127, 0, 0, 2);
    std::vector<int> slow;
    for (int i = 0; i < ServentTable::defaultSlots; ++i) {
        int fd = connectLoopbackFrom(crowd, port);
        ASSERT_GE(fd, 0);
        // The result is ignored on purpose: connections past the address limit are closed at once,
        // and sending on them may fail.
        sendText(fd, "GET / HTTP/1.0\r\nHo");
        slow.push_back(fd);
    }
    // Of all these connections only as many as the limit for one address remain, which leaves room
    // for the client from 127.0.0.3.
    ASSERT_TRUE(waitUntil([&] { return bed.table.countFromAddress(crowd) == NodeSettings::defaultMaxIncomingPerHost; }));

    int fd = connectLoopbackFrom(ipOf(127, 0, 0, 3), port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n"));
    // The status line with its line end is 17 characters. An answer that is shorter or empty gives
    // a shorter string here, so the comparison fails without an exception.
    EXPECT_EQ(readUntilClosed(fd).substr(0, 17), "HTTP/1.0 200 OK\r\n");
    ::close(fd);
    EXPECT_EQ(bed.table.countFromAddress(crowd), NodeSettings::defaultMaxIncomingPerHost);
    for (int s : slow) ::close(s);
}

// Decides when a connection may leave the gate. A first line naming a protocol whose headers
// matter waits for the blank line; another line is complete at its own end. Bare line feeds and a
// lower-case protocol count too, but "\r\n\r" is still one byte short. A body is not waited for:
// the POST with Content-Length 4 has arrived though none of its four bytes is there.
TEST(RequestGate, ARequestHasArrivedWithItsHeadersOrWithItsFirstLine)
{
    struct Case {
        // A std::string and not a char pointer, because the last case holds a zero byte and passes
        // its length of 7; a pointer would end at that byte.
        std::string bytes;
        bool arrived;
    } cases[] = {
        {"", false},
        {"GET / HTTP/1.0", false},
        {"GET / HTTP/1.0\r\n", false},
        {"GET / HTTP/1.0\r\nHost: x\r\n", false},
        {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"GET / http/1.1\n\n", true},
        {"GET / HTTP/1.0\r\nHost: x\r\n\r", false},
        {"GET /stream/abc\r\n", true},  // no protocol: no headers follow
        {"PUT /live HTTP/1.1\r\nExpect: 100-continue\r\n", false},
        {"PUT /live HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", true},
        {"POST /admin HTTP/1.0\r\nContent-Length: 4\r\n\r\n", true},
        {"SOURCE /live ICE/1.0\r\nice-name: x\r\n", false},
        {"SOURCE pw /live\r\n\r\n", true},
        {"VELMORAY CONNECT/0.1\r\nx-velmoray-session", false},
        {"VELMORAY CONNECT/0.1\r\nx-velmoray-session: 1\r\n\r\n", true},
        {"GNUTELLA CONNECT/0.6\r\n", false},
        // Lines whose role answers before any header: a password line, a push reply, anything unknown.
        {"s3cret\r\n", true},
        {"GIV 1:00112233445566778899AABBCCDDEEFF/Jazz\r\n", true},
        {"HELLO\r\n", true},
        {"\r\n", true},
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\n", true},
        {std::string("\x01\x02\xff\0zz\n", 7), true},
    };
    for (const Case& c : cases) EXPECT_EQ(RequestGate::requestArrived(c.bytes), c.arrived) << c.bytes;
}

TEST_F(Listener, ClientsThatNeverFinishTheirRequestHoldNoSlot)
{
    // More clients than the table has slots, from 127.0.0.1, which no
    // per-address limit covers: trickled requests, trickled peer handshakes,
    // and clients that say nothing.
    std::vector<int> slow;
    // By i % 3, a third sends part of a request, a third part of a handshake, and the rest
    // nothing. The total has to stay below RequestGate::capacity, since a full gate starts
    // dropping the oldest.
    for (int i = 0; i < ServentTable::defaultSlots + 16; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        if (i % 3 == 0) sendText(fd, "GET / HTTP/1.0\r\nHo");
        if (i % 3 == 1) sendText(fd, "VELMORAY CONNECT/0.1\r\nx-velmoray-");
        slow.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return bed.table.countFromAddress(loopbackIp) == int32_t(slow.size()); }));
    // countFromAddress includes the connections still waiting in the gate, while countActive sees
    // slots. All are connected, yet none has taken an incoming slot.
    EXPECT_EQ(bed.table.countActive(Servent::typeIn), 0);

    // Requests that arrive whole are served meanwhile, each in a slot of its own.
    for (int i = 0; i < 3; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendText(fd, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(readUntilClosed(fd).substr(0, 17), "HTTP/1.0 200 OK\r\n") << i;
        ::close(fd);
    }
    EXPECT_FALSE(bed.loggedContaining("Out of servents"));

    // One that finishes late is served too.
    ASSERT_TRUE(sendText(slow[0], "st: x\r\n\r\n"));
    EXPECT_EQ(readUntilClosed(slow[0]).substr(0, 17), "HTTP/1.0 200 OK\r\n");
    for (int fd : slow) ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return bed.table.countFromAddress(loopbackIp) == 0; }));
}

TEST_F(Listener, AClientThatHangsUpMidRequestIsHandedOnAtOnce)
{
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // The header line is complete but the blank line is missing, so the gate alone would go on
    // waiting. Closing only the sending half tells the node that no more will come, while this
    // side can still read.
    ASSERT_TRUE(sendText(fd, "GET /admin?cmd=viewxml HTTP/1.0\r\nHost: x\r\n"));
    ::shutdown(fd, SHUT_WR);
    // Its slot reads what there is and finds the end, as it always did; the
    // silence time-out plays no part.
    readUntilClosed(fd);
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return bed.loggedContaining("Incoming Connect error: Closed on read"); }));
    EXPECT_FALSE(bed.loggedContaining("Incoming Connect error: Timeout"));
}

TEST_F(Listener, AFullGateDropsTheConnectionThatHasWaitedLongest)
{
    std::vector<int> waiting;
    for (int i = 0; i < RequestGate::capacity; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
        // Each connection is seen in the count before the next one is made, which makes waiting[0]
        // the oldest for certain.
        ASSERT_TRUE(waitUntil([&] { return bed.table.countFromAddress(loopbackIp) == i + 1; })) << i;
    }
    int newcomer = connectLoopback(port);
    ASSERT_GE(newcomer, 0);
    EXPECT_EQ(readUntilClosed(waiting[0], std::chrono::seconds(5)), "");  // closed without a word
    EXPECT_TRUE(bed.loggedContaining("Unfinished request from 127.0.0.1:"));
    // The newcomer took its place and is served once its request is in.
    ASSERT_TRUE(sendText(newcomer, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(readUntilClosed(newcomer).substr(0, 17), "HTTP/1.0 200 OK\r\n");
    ::close(newcomer);
    for (int fd : waiting) ::close(fd);
}

TEST_F(Listener, AbortWakesTheAcceptAndTheSlotWaitsForARestart)
{
    // The listener is blocked waiting for a connection, so abort has to wake it. Its slot then
    // goes to statusNone but stays typeServer, because SetUp set keepType, and a new connect
    // fails.
    server->abort();
    ASSERT_TRUE(waitUntil([&] { return server->status == Servent::statusNone; }));
    EXPECT_TRUE(waitUntil([&] { return bed.logged("Server stopped"); }));
    EXPECT_EQ(server->type, Servent::typeServer);
    EXPECT_EQ(connectLoopback(port), -1);
}

TEST_F(Listener, ABoundPortMakesABadServerAndAFreeSlot)
{
    // The fixture's listener already holds this port. The failure is known when startListener
    // returns, so nothing is polled for. This slot has no keepType, which is why its type is
    // cleared.
    Servent* second = bed.table.claimSlot();
    EXPECT_FALSE(second->startListener(HostAddr(loopbackIp, port)));
    EXPECT_TRUE(bed.logged("Bad server: Can`t bind socket"));
    EXPECT_EQ(second->type, Servent::typeNone);
    EXPECT_EQ(second->socket(), nullptr);
}

}  // namespace
