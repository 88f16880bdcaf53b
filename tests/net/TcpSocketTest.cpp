#include "net/TcpSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/StatCounters.h"
#include "support/FakeServices.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

namespace {

constexpr uint32_t loopback = 0x7F000001u;

// A listener on a free loopback port with one connected pair across it.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        // Counted on the fake, so the traffic counters and totals below move; the
        // accepted end inherits it from the listener.
        listener.counted = &fake;
        client.counted = &fake;
        listener.bind(HostAddr(0, port));
        client.open(HostAddr(loopback, port));
        client.timeout = 2000;
        client.connect();
        std::unique_ptr<Socket> accepted = listener.accept();
        ASSERT_NE(accepted, nullptr);
        server.reset(static_cast<TcpSocket*>(accepted.release()));
        server->timeout = 2000;
        fake.stats().reset();
    }

    FakeServices fake;
    RecordingAppHost appHost;
    uint16_t port = 0;
    TcpSocket listener;
    TcpSocket client;
    std::unique_ptr<TcpSocket> server;
};

// Runs f, expecting a GeneralException-family throw, and returns its message.
template <typename F>
std::string thrownMessage(F f, int32_t* code = nullptr)
{
    try {
        f();
    } catch (const GeneralException& e) {
        if (code) *code = e.code;
        return e.what();
    }
    return "(nothing thrown)";
}

TEST_F(LoopbackPair, MovesBytesBothWaysAndKnowsBothEnds)
{
    client.write("hello", 5);
    char buf[8] = {};
    EXPECT_EQ(server->read(buf, 5), 5);
    EXPECT_STREQ(buf, "hello");

    server->writeString("reply!");
    char back[8] = {};
    EXPECT_EQ(client.read(back, 6), 6);
    EXPECT_STREQ(back, "reply!");

    EXPECT_EQ(server->host.ip, loopback);
    EXPECT_NE(server->host.port, 0);
    EXPECT_NE(server->host.port, port);  // the remote end's own port, not the listener's
    EXPECT_EQ(listener.host.port, port);

    HostAddr local = client.localAddress();
    EXPECT_EQ(local.ip, loopback);
    EXPECT_EQ(local.port, 0);
    EXPECT_TRUE(client.active());
    EXPECT_FALSE(client.eof());
}

TEST_F(LoopbackPair, CountsLoopbackTrafficAsLocal)
{
    client.write("abcdefg", 7);
    char buf[7];
    server->read(buf, 7);

    EXPECT_EQ(fake.stats().total(StatCounters::bytesOut), 7u);
    EXPECT_EQ(fake.stats().total(StatCounters::localBytesOut), 7u);
    EXPECT_EQ(fake.stats().total(StatCounters::bytesIn), 7u);
    EXPECT_EQ(fake.stats().total(StatCounters::localBytesIn), 7u);
    EXPECT_EQ(client.totalBytesOut, 7u);
    EXPECT_EQ(client.totalBytesIn, 0u);
    EXPECT_EQ(server->totalBytesIn, 7u);
}

TEST_F(LoopbackPair, CountsOtherAddressesOnlyInTheTotals)
{
    // The classification goes by `host`, so a public address there makes it Internet traffic.
    client.host = HostAddr(0x08080808u, port);
    server->host = HostAddr(0x08080808u, 4000);
    client.write("abc", 3);
    char buf[3];
    server->read(buf, 3);

    EXPECT_EQ(fake.stats().total(StatCounters::bytesOut), 3u);
    EXPECT_EQ(fake.stats().total(StatCounters::bytesIn), 3u);
    EXPECT_EQ(fake.stats().total(StatCounters::localBytesOut), 0u);
    EXPECT_EQ(fake.stats().total(StatCounters::localBytesIn), 0u);
}

TEST_F(LoopbackPair, TimeoutBelowOneSecondGivesUpAtOnce)
{
    for (int32_t t : {0, 999}) {
        SCOPED_TRACE(t);
        server->timeout = t;
        char buf[1];
        int32_t code = -1;
        EXPECT_EQ(thrownMessage([&] { server->read(buf, 1); }, &code), "Timeout");
        EXPECT_EQ(code, 0);
    }
}

TEST_F(LoopbackPair, TimeoutBelowOneSecondDoesNotWaitForDataOnItsWay)
{
    // The wait is whole seconds, so 999 ms means no wait: data half a second away is missed.
    server->timeout = 999;
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        client.write("x", 1);
    });
    char c;
    bool timedOut = false;
    try {
        server->read(&c, 1);
    } catch (const TimeoutException&) {
        timedOut = true;
    }
    late.join();
    EXPECT_TRUE(timedOut);
}

TEST_F(LoopbackPair, OneSecondTimeoutWaitsForDataThatComesLater)
{
    server->timeout = 1000;
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.write("x", 1);
    });
    char c = 0;
    EXPECT_EQ(server->read(&c, 1), 1);
    EXPECT_EQ(c, 'x');
    late.join();
}

TEST_F(LoopbackPair, ReadOfNothingReturnsAtOnce)
{
    server->timeout = 0;
    char buf[1];
    EXPECT_EQ(server->read(buf, 0), 0);
}

TEST_F(LoopbackPair, PeerClosingMidReadKeepsWhatArrived)
{
    client.write("abc", 3);
    client.close();
    char buf[5] = {};
    EXPECT_EQ(thrownMessage([&] { server->read(buf, 5); }), "Closed on read");
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(server->totalBytesIn, 3u);
    EXPECT_TRUE(server->active());  // the owner closes it
}

TEST_F(LoopbackPair, WritingToAClosedPeerFailsWithoutSigpipe)
{
    // With the default action a stray SIGPIPE would kill the test program.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    server->close();
    std::string message;
    int32_t code = -1;
    char chunk[256] = {};
    for (int i = 0; i < 1000 && message.empty(); ++i) {
        try {
            client.write(chunk, sizeof chunk);
        } catch (const SockException& e) {
            message = e.what();
            code = e.code;
        }
    }
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(message == "Closed: 32" || message == "Closed: 104" || message == "Closed on write") << message;
    EXPECT_EQ(code, 0);
}

TEST_F(LoopbackPair, InterruptWakesABlockedReadAndLeavesTheHandleToItsOwner)
{
    server->timeout = 10000;
    auto failure = std::make_shared<std::promise<std::string>>();
    std::future<std::string> read = failure->get_future();
    TcpSocket* reading = server.get();
    std::thread([reading, failure] {
        char byte;
        failure->set_value(thrownMessage([&] { reading->read(&byte, 1); }));
    }).detach();
    // Give the thread time to block waiting for data before the interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server->interrupt();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "read still blocked";
    EXPECT_EQ(read.get(), "Closed on read");
    EXPECT_TRUE(server->active()) << "the handle is still the owner's to close";
    char chunk[16] = {};
    EXPECT_NE(thrownMessage([&] { server->write(chunk, sizeof chunk); }), "(nothing thrown)");
    server->close();
    EXPECT_FALSE(server->active());
}

// An idle peer loop sleeps in waitForInput: whatever it must act on ends the
// wait, and nothing else does.
TEST_F(LoopbackPair, WaitForInputEndsOnDataWakeOrInterruptAndOtherwiseTimesOut)
{
    EXPECT_FALSE(server->waitForInput(50)) << "nothing happened";

    // A wake before the wait is kept for it (the loop checks its queues first).
    server->wakeWaiter();
    EXPECT_TRUE(server->waitForInput(60000));
    EXPECT_FALSE(server->waitForInput(0)) << "one wake ends one wait";

    const char byte = 'x';
    struct Case {
        const char* name;
        std::function<void()> act;
        bool leavesAByte;
    } cases[] = {
        {"a byte from the peer", [&] { client.write(&byte, 1); }, true},
        {"a wake from another thread", [&] { server->wakeWaiter(); }, false},
        {"an interrupt", [&] { server->interrupt(); }, false},
    };
    for (const Case& c : cases) {
        auto woken = std::make_shared<std::promise<bool>>();
        std::future<bool> result = woken->get_future();
        TcpSocket* waiting = server.get();
        std::thread([waiting, woken] { woken->set_value(waiting->waitForInput(600000)); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.act();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
        EXPECT_TRUE(result.get()) << c.name;
        char got;
        if (c.leavesAByte) {
            EXPECT_EQ(server->read(&got, 1), 1);
        }
    }
}

TEST_F(LoopbackPair, BytesAvailableCountsWhatIsWaiting)
{
    client.write("1234567", 7);
    char first;
    server->read(&first, 1);  // waits for the segment to arrive
    EXPECT_EQ(server->bytesAvailable(), 6);
    char rest[6];
    server->read(rest, 6);
    EXPECT_EQ(server->bytesAvailable(), 0);
}

// ---- The receive buffer ------------------------------------------------------------

// Waits until the socket reports at least n readable bytes; loopback delivers at
// once, the bound only keeps a broken build from hanging.
bool awaitAvailable(TcpSocket& socket, int32_t n)
{
    for (int i = 0; i < 2000; ++i) {
        if (socket.bytesAvailable() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A loop that reads only when something is available must still learn that
// the peer has gone: the close counts as readable, and the read reports it.
TEST_F(LoopbackPair, APeerThatClosedCountsAsReadableSoTheReadReportsIt)
{
    EXPECT_EQ(server->bytesAvailable(), 0);
    client.close();
    EXPECT_TRUE(awaitAvailable(*server, 1));
    char byte;
    EXPECT_EQ(thrownMessage([&] { server->read(&byte, 1); }), "Closed on read");
}

TEST_F(LoopbackPair, ReadWaitsForTheRestAfterAShortReceive)
{
    // A receive that empties the queue is followed by a wait, through the
    // small buffer and straight into the destination alike; with no time to
    // wait the missing rest still times out.
    for (int32_t n : {5, 3 * TcpSocket::receiveBufferSize}) {
        SCOPED_TRACE(n);
        std::string sent(size_t(n), 0);
        for (int32_t i = 0; i < n; ++i) sent[size_t(i)] = char('a' + i % 26);
        const int32_t first = n / 2;
        client.write(sent.data(), first);
        server->timeout = 1000;
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            client.write(sent.data() + first, n - first);
        });
        std::string got(size_t(n), 0);
        EXPECT_EQ(server->read(got.data(), n), n);
        late.join();
        EXPECT_TRUE(got == sent);

        client.write(sent.data(), first);
        server->timeout = 0;
        ASSERT_TRUE(awaitAvailable(*server, first));
        EXPECT_EQ(thrownMessage([&] { server->read(got.data(), n); }), "Timeout");
    }
}

TEST_F(LoopbackPair, LinesOfOneSegmentComeFromOneReceive)
{
    client.write("abc\r\ndef\r\n", 10);
    char line[64];
    EXPECT_EQ(server->readLine(line, sizeof line), 3);
    EXPECT_STREQ(line, "abc");
    // The whole segment left the kernel with the first line.
    EXPECT_EQ(fake.stats().total(StatCounters::bytesIn), 10u);
    EXPECT_EQ(fake.stats().total(StatCounters::localBytesIn), 10u);
    EXPECT_EQ(server->totalBytesIn, 10u);

    // What is left shows to line readers as one stretch.
    EXPECT_EQ(server->heldBytes(), "def\r\n");
    EXPECT_EQ(server->readLine(line, sizeof line), 3);
    EXPECT_STREQ(line, "def");
    EXPECT_EQ(fake.stats().total(StatCounters::bytesIn), 10u);
    EXPECT_EQ(server->bytesAvailable(), 0);
    EXPECT_EQ(server->heldBytes(), "");

    // Taken bytes are read; a closed socket shows none, so its reads fail.
    client.write("xyz", 3);
    char first;
    EXPECT_EQ(server->read(&first, 1), 1);
    EXPECT_EQ(server->heldBytes(), "yz");
    server->takeHeld(1);
    EXPECT_EQ(server->heldBytes(), "z");
    server->close();
    EXPECT_EQ(server->heldBytes(), "");
}

TEST_F(LoopbackPair, BytesAvailableAddsBufferedToWaiting)
{
    client.write("ab\nxyz", 6);
    char line[8];
    server->readLine(line, sizeof line);
    EXPECT_EQ(server->bytesAvailable(), 3);  // "xyz", held by the socket alone

    client.write("1234", 4);
    ASSERT_TRUE(awaitAvailable(*server, 7));
    EXPECT_EQ(server->bytesAvailable(), 7);
    char rest[7] = {};
    EXPECT_EQ(server->read(rest, 7), 7);
    EXPECT_EQ(std::string(rest, 7), "xyz1234");
    EXPECT_EQ(server->bytesAvailable(), 0);
    EXPECT_EQ(server->totalBytesIn, 10u);
}

TEST_F(LoopbackPair, BufferedBytesNeedNoWaitButMissingOnesStillTimeOut)
{
    client.write("line\nrest", 9);
    char line[8];
    server->readLine(line, sizeof line);
    server->timeout = 0;
    char rest[4] = {};
    EXPECT_EQ(server->read(rest, 4), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
    char more;
    EXPECT_EQ(thrownMessage([&] { server->read(&more, 1); }), "Timeout");
}

TEST_F(LoopbackPair, PeerClosingAfterBufferedBytesDeliversThemFirst)
{
    client.write("ab\ncd", 5);
    client.close();
    char line[8];
    EXPECT_EQ(server->readLine(line, sizeof line), 2);
    char buf[5] = {};
    EXPECT_EQ(thrownMessage([&] { server->read(buf, 5); }), "Closed on read");
    EXPECT_EQ(std::string(buf, 2), "cd");
    EXPECT_EQ(server->totalBytesIn, 5u);
}

TEST_F(LoopbackPair, ClosedSocketFailsAsBeforeWhateverIsBuffered)
{
    client.write("ab\ncd", 5);
    char line[8];
    server->readLine(line, sizeof line);
    server->close();
    char c;
    EXPECT_EQ(thrownMessage([&] { server->read(&c, 1); }), "Closed: 9");  // EBADF
    EXPECT_EQ(thrownMessage([&] { server->bytesAvailable(); }), "Can`t get read pending");
}

TEST_F(LoopbackPair, MixedReadSizesKeepEveryByteInOrder)
{
    // Small reads go through the buffer, large ones straight into the destination.
    constexpr int32_t total = 200000;
    std::string sent(size_t(total), 0);
    for (int32_t i = 0; i < total; ++i) sent[size_t(i)] = char((i * 7 + i / 251) & 0xFF);
    std::thread writer([&] { client.write(sent.data(), total); });

    const int32_t sizes[] = {1, 3, 4095, 4096, 1, 16384, 2, 4097, 7, 65536, 1000};
    std::string got;
    std::string piece;
    for (size_t k = 0; int32_t(got.size()) < total; ++k) {
        int32_t n = std::min(sizes[k % std::size(sizes)], total - int32_t(got.size()));
        piece.assign(size_t(n), 0);
        ASSERT_EQ(server->read(piece.data(), n), n);
        got += piece;
    }
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(server->totalBytesIn, uint32_t(total));
    EXPECT_EQ(fake.stats().total(StatCounters::bytesIn), uint32_t(total));
}

TEST(TcpSocketConnect, RefusedConnectionSurfacesAsAnError)
{
    FakeServices fake;
    TcpSocket socket;
    socket.open(HostAddr(loopback, freeLoopbackPort()));
    socket.timeout = 2000;
    std::string message = thrownMessage([&] {
        socket.connect();
        char c;
        socket.read(&c, 1);
    });
    EXPECT_EQ(message, "Closed: 111");
    EXPECT_TRUE(socket.active());
}

TEST(TcpSocketListen, AcceptWithoutListeningHandleGivesNull)
{
    FakeServices fake;
    TcpSocket none;
    EXPECT_EQ(none.accept(), nullptr);

    TcpSocket outgoing;
    outgoing.open(HostAddr(loopback, 9));
    EXPECT_EQ(outgoing.accept(), nullptr);
}

TEST(TcpSocketListen, BindToAPortInUseFailsAndKeepsTheHandle)
{
    uint16_t port = freeLoopbackPort();
    TcpSocket first;
    first.bind(HostAddr(0, port));

    TcpSocket second;
    EXPECT_EQ(thrownMessage([&] { second.bind(HostAddr(0, port)); }), "Can`t bind socket");
    EXPECT_TRUE(second.active());
    second.close();
    second.close();
    EXPECT_FALSE(second.active());
    EXPECT_TRUE(second.eof());
}

// One listener for both families: an IPv4 client is the IPv4 host it is, an
// IPv6 one an IPv6 host (the loopback ::1 also this machine, 127.0.0.1).
TEST(TcpSocketListen, OneListenerTakesIPv4AndIPv6Clients)
{
    if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    const uint16_t port = freeLoopbackPort();
    TcpSocket listener;
    listener.bind(HostAddr(0, port));

    const int v6 = connectLoopbackIPv6(port);
    ASSERT_GE(v6, 0);
    std::unique_ptr<Socket> fromV6 = listener.accept();
    ASSERT_NE(fromV6, nullptr);
    EXPECT_TRUE(fromV6->host.isIPv6());
    EXPECT_TRUE(fromV6->host.isLocalhost());
    char text[HostAddr::textCapacity];
    fromV6->host.ipText(text, sizeof text);
    EXPECT_STREQ(text, "::1");
    EXPECT_NE(fromV6->host.port, 0);
    const HostAddr local = fromV6->localAddress();
    EXPECT_TRUE(local.isIPv6());
    EXPECT_EQ(local.port, 0);
    // It moves bytes as any connection does.
    ASSERT_EQ(::send(v6, "ping", 4, MSG_NOSIGNAL), 4);
    char got[4];
    fromV6->timeout = 2000;
    fromV6->read(got, 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ::close(v6);

    const int v4 = connectLoopback(port);
    ASSERT_GE(v4, 0);
    std::unique_ptr<Socket> fromV4 = listener.accept();
    ASSERT_NE(fromV4, nullptr);
    EXPECT_FALSE(fromV4->host.isIPv6());
    EXPECT_EQ(fromV4->host.ip, loopback);
    EXPECT_FALSE(fromV4->localAddress().isIPv6());
    EXPECT_EQ(fromV4->localAddress().ip, loopback);
    ::close(v4);
}

TEST(TcpSocketListen, ClosingTheListenerWakesABlockedAccept)
{
    auto listener = std::make_shared<TcpSocket>();
    listener->bind(HostAddr(0, freeLoopbackPort()));
    // A detached thread, so a failing test reports instead of hanging on a join.
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> accepted = result->get_future();
    std::thread([listener, result] { result->set_value(listener->accept() == nullptr); }).detach();
    // Give the thread time to block inside accept before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener->close();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "accept still blocked";
    EXPECT_TRUE(accepted.get());
    EXPECT_FALSE(listener->active());
}

TEST(TcpSocketHelpers, FailuresOnASocketWithoutHandle)
{
    FakeServices fake;
    RecordingAppHost host;
    logSwitches().set(LogSwitches::errorsBit, true);
    TcpSocket socket;

    EXPECT_EQ(thrownMessage([&] { socket.setBlockingMode(false); }), "Can`t set blocking");
    EXPECT_EQ(thrownMessage([&] { socket.bytesAvailable(); }), "Can`t get read pending");
    socket.setCoalescing(false);
    socket.setAddressReuse(true);
    logSwitches().set(LogSwitches::errorsBit, false);

    auto lines = host.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, LogType::Debug);
    EXPECT_EQ(lines[0].second, "Unable to set NODELAY");
    EXPECT_EQ(lines[1].first, LogType::Error);
    EXPECT_EQ(lines[1].second, "Unable to set REUSE");

    HostAddr none = socket.localAddress();
    EXPECT_EQ(none.ip, 0u);
    EXPECT_EQ(none.port, 0);

    int32_t code = -1;
    char c;
    EXPECT_EQ(thrownMessage([&] { socket.read(&c, 1); }, &code), "Closed: 9");  // EBADF
    EXPECT_EQ(code, 0);
}

TEST(TcpSocketDefaults, NewSocketHasNoHandleAndTenSecondTimeout)
{
    TcpSocket socket;
    EXPECT_FALSE(socket.active());
    EXPECT_TRUE(socket.crlf);
    EXPECT_EQ(socket.timeout, 10000);
    EXPECT_EQ(socket.host.ip, 0u);
}

TEST(Resolve, NamesAndAddresses)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // A name that cannot resolve, refused by the resolver itself (a label
    // longer than 63 characters), so the test sends no query off the machine.
    const std::string unresolvable = std::string(64, 'a') + ".invalid";
    const Case cases[] = {
        {"127.0.0.1", loopback},
        {"10.1.2.3", 0x0A010203u},
        {"localhost", loopback},
        {unresolvable.c_str(), 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolveIPv4(c.text), c.expected);
        uint32_t first = 0xDEADBEEFu;
        EXPECT_EQ(resolveHost(c.text, &first), c.expected != 0);
        if (c.expected) {
            EXPECT_EQ(first, c.expected);
        }
    }
}

}  // namespace
