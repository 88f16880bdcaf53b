/*
 * Checks how PacketStream turns packets into bytes and back: the 23-byte header, the payload limit
 * of 2000, the counters, the errors and the lock around a write. A packet goes through the sender
 * into memory, a scripted socket or a slow sink, and the receiver reads such bytes back. Both
 * streams report to the same counters, so tests reset these just before the step they measure.
 * Attaching a stream also zeros its own packet counts, which the shared counters do not follow.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/ByteOrder.h"
#include "PacketTestBed.h"
#include "support/MemorySocket.h"

namespace {

// A header as a peer might send it, followed by nothing.
std::string header(uint8_t function, uint8_t hops, uint32_t length)
{
    // Layout: 16 id bytes, function at 16, ttl at 17, hops at 18, and the length in four bytes
    // from 19, low byte first.
    std::string h(23, '\0');
    for (int i = 0; i < 16; ++i) h[size_t(i)] = char(0x10 + i);
    h[16] = char(function);
    h[17] = 3;
    h[18] = char(hops);
    putLE32(reinterpret_cast<uint8_t*>(h.data()) + 19, length);
    return h;
}

class PacketStreamTest : public ::testing::Test, public PacketTestBed {
protected:
    std::unique_ptr<MemorySocket> socketWith(std::string bytes)
    {
        return std::make_unique<MemorySocket>(HostAddr(0x7F000001u, 7144), std::move(bytes));
    }

    // Gives the message of a StreamException, or a fixed text if none came. An exception of
    // another kind passes through and fails the test.
    std::string errorOf(PacketStream& stream, NetPacket& packet)
    {
        try {
            stream.receivePacket(packet);
        } catch (const StreamException& e) {
            return e.what();
        }
        return "(no exception)";
    }
};

}  // namespace

TEST_F(PacketStreamTest, EachFunctionCountsInItsOwnInAndOutCounters)
{
    struct Case {
        uint8_t function;
        int in, out;
    } cases[] = {
        {0x00, 4, 5}, {0x01, 6, 7}, {0x40, 8, 9}, {0x80, 2, 3}, {0x81, 10, 11}, {0x22, 12, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.function));
        counters.reset();
        NetPacket got = throughWire(rawPacket(c.function, std::string(40, 'z'), 5, 0));
        ASSERT_TRUE(lastReceiveOk);
        EXPECT_EQ(got.function, c.function);
        // One trip moves both the in and the out counter, since sender and receiver share them.
        // The whole range 2 to 13 is checked, so a count landing in a wrong slot is seen too.
        for (int i = 2; i <= 13; ++i) EXPECT_EQ(counters.total(i), i == c.in || i == c.out ? 1u : 0u) << i;
        EXPECT_EQ(counters.total(StatCounters::packetsIn), 1u);
        EXPECT_EQ(counters.total(StatCounters::packetsOut), 1u);
        // 23 header bytes + 40 payload bytes = 63.
        EXPECT_EQ(counters.total(StatCounters::packetBytesIn), 63u);
        EXPECT_EQ(counters.total(StatCounters::packetBytesOut), 63u);
    }
}

TEST_F(PacketStreamTest, HopsFrom1To10CountAt18PlusHops)
{
    for (int hops : {0, 1, 5, 10, 11, 255}) {
        SCOPED_TRACE(hops);
        counters.reset();
        throughWire(rawPacket(0x00, "", 1, uint8_t(hops)));
        // Hops 5 must move counter 23 and no other of the ten. The total is 1 and not 2 because
        // the receiving side counts hops and the sending side does not.
        for (int h = 1; h <= 10; ++h) EXPECT_EQ(counters.total(18 + h), h == hops ? 1u : 0u) << h;
        // The neighbours of the hops counters are untouched by hops 0 and 11.
        EXPECT_EQ(counters.total(18), 0u);
        EXPECT_EQ(counters.total(StatCounters::packetsIn), 1u);
    }
}

TEST_F(PacketStreamTest, StreamCountsGrowAndAttachZerosThem)
{
    throughWire(rawPacket(0x00, ""));
    throughWire(rawPacket(0x01, "abc"));
    // throughWire attaches each time: one packet each since the last attach.
    EXPECT_EQ(sender.packetsWritten(), 1u);
    EXPECT_EQ(receiver.packetsRead(), 1u);

    BufferStream out(wire, sizeof wire);
    sender.attach(&out);
    sender.transmitPacket(rawPacket(0x00, ""));
    sender.transmitPacket(rawPacket(0x00, ""));
    EXPECT_EQ(sender.packetsWritten(), 2u);
    EXPECT_EQ(sender.packetsRead(), 0u);
    sender.attach(&out);
    EXPECT_EQ(sender.packetsWritten(), 0u);
}

TEST_F(PacketStreamTest, OversizedPacketIsConsumedWholeAndTheConnectionStaysUsable)
{
    NetPacket ping;
    ping.makePing(fake, 2);
    BufferStream out(wire, sizeof wire);
    sender.attach(&out);
    sender.transmitPacket(ping);
    // The ping is turned into bytes first, so that it can follow the oversized packet in the same
    // input.
    std::string pingBytes(reinterpret_cast<char*>(wire), size_t(out.pos));

    // 2001 is one byte over the limit. The payload has to be read and dropped, or its bytes would
    // be taken for the next header.
    auto socket = socketWith(header(0x80, 2, 2001) + std::string(2001, '\x7f') + pingBytes);
    receiver.attach(socket.get());
    counters.reset();
    NetPacket packet;
    EXPECT_FALSE(receiver.receivePacket(packet));
    EXPECT_EQ(packet.length, 0u);
    EXPECT_EQ(socket->readPos, 23u + 2001u);
    // Counted as read before the length was judged.
    EXPECT_EQ(counters.total(StatCounters::packetsIn), 1u);
    EXPECT_EQ(counters.total(StatCounters::queryIn), 1u);
    EXPECT_EQ(counters.total(StatCounters::packetBytesIn), 2024u);
    EXPECT_EQ(counters.total(StatCounters::hops1 + 1), 1u);

    ASSERT_TRUE(receiver.receivePacket(packet));
    EXPECT_EQ(packet.id, ping.id);
    // The dropped packet is included in the stream's own count.
    EXPECT_EQ(receiver.packetsRead(), 2u);
}

TEST_F(PacketStreamTest, PayloadOfExactly2000BytesIsAccepted)
{
    auto socket = socketWith(header(0x81, 1, 2000) + std::string(2000, 'h'));
    receiver.attach(socket.get());
    NetPacket packet;
    ASSERT_TRUE(receiver.receivePacket(packet));
    EXPECT_EQ(packet.length, 2000u);
    EXPECT_EQ(packet.data[1999], 'h');
}

TEST_F(PacketStreamTest, HugeLengthFromAStreamThatRunsDryEndsTheDiscard)
{
    // The length is near the top of 32 bits and would be -16 as a signed number. This stream
    // simply runs out instead of throwing, so the discard must stop when no more bytes come, not
    // count down the claimed length.
    std::string bytes = header(0x80, 1, 0xFFFFFFF0u) + std::string(100, 'x');
    BufferStream in(bytes.data(), int32_t(bytes.size()));
    receiver.attach(&in);
    NetPacket packet;
    EXPECT_FALSE(receiver.receivePacket(packet));
    EXPECT_EQ(packet.length, 0u);
}

TEST_F(PacketStreamTest, TruncatedInputPassesTheStreamErrorOnAndReleasesTheLock)
{
    const std::string cases[] = {
        header(0x00, 1, 0).substr(0, 10),            // inside the header
        header(0x80, 1, 100) + std::string(50, 'q'),  // inside the payload
        header(0x80, 1, 2001) + std::string(1000, 'q'),  // inside a discarded payload
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        auto socket = socketWith(bytes);
        receiver.attach(socket.get());
        NetPacket packet;
        // Unlike the buffer stream above, the socket throws when its input ends, and that error
        // must reach the caller unchanged at each of the three stages.
        EXPECT_EQ(errorOf(receiver, packet), "Closed on read");
        // The lock was released: the same stream still writes.
        receiver.transmitPacket(rawPacket(0x00, ""));
        EXPECT_EQ(socket->output.size(), 23u);
    }
}

TEST_F(PacketStreamTest, WriteErrorIsPassedOnAndNotCountedAsBytesOut)
{
    auto socket = socketWith("");
    socket->close();
    sender.attach(socket.get());
    counters.reset();
    EXPECT_THROW(sender.transmitPacket(rawPacket(0x01, "abcd")), SockException);
    // The packet is counted before the write and its bytes after it, so a failed write leaves 1
    // packet and 0 bytes.
    EXPECT_EQ(counters.total(StatCounters::packetsOut), 1u);
    EXPECT_EQ(counters.total(StatCounters::packetBytesOut), 0u);
    // The lock was released: a second write fails the same way instead of hanging.
    EXPECT_THROW(sender.transmitPacket(rawPacket(0x01, "abcd")), SockException);
}

TEST_F(PacketStreamTest, PingPeerSendsANewPingRememberedAsOurs)
{
    RecordingAppHost host;
    // The log switches are shared by the whole process, so the network bit is on just around the
    // call under test.
    logSwitches().set(LogSwitches::networkBit, true);
    auto socket = socketWith("");
    sender.attach(socket.get());
    sender.pingPeer(7);
    logSwitches().set(LogSwitches::networkBit, false);

    ASSERT_EQ(socket->output.size(), 23u);
    BufferStream in(socket->output.data(), 23);
    receiver.attach(&in);
    NetPacket ping;
    ASSERT_TRUE(receiver.receivePacket(ping));
    EXPECT_EQ(ping.function, NetPacket::functionPing);
    EXPECT_EQ(ping.ttl, 7);
    EXPECT_EQ(ping.hops, 0);
    EXPECT_EQ(ping.id.version(), 4509u);
    // Sending the ping also enters its id in the originated list, by which the node can later know
    // the ping as its own.
    EXPECT_TRUE(originated.contains(ping.id));

    char expected[64];
    // The log line shows the first four id bytes in hex.
    snprintf(expected, sizeof expected, "ping out %02x%02x%02x%02x", ping.id.id[0], ping.id.id[1], ping.id.id[2],
             ping.id.id[3]);
    bool logged = false;
    for (const auto& line : host.lines()) logged |= line.second == expected;
    EXPECT_TRUE(logged) << expected;
}

namespace {

// A stream that takes each write one byte at a time with a pause between, so
// packets written from two threads without the lock would interleave.
class SlowSink : public Stream {
public:
    int32_t read(void*, int32_t) override { return 0; }
    void write(const void* src, int32_t n) override
    {
        for (int32_t i = 0; i < n; ++i) {
            bytes.push_back(static_cast<const char*>(src)[i]);
            // A write of 300 bytes yields at 0, 64, 128, 192 and 256, five chances for the other
            // thread to cut in.
            if (i % 64 == 0) std::this_thread::yield();
        }
    }
    // Has no lock of its own: two threads can share it only because the sender holds its lock for
    // a whole packet.
    std::string bytes;
};

}  // namespace

TEST_F(PacketStreamTest, PacketsFromTwoThreadsNeverInterleave)
{
    SlowSink sink;
    sender.attach(&sink);
    constexpr int perThread = 50;
    auto sendAll = [&](char fill) {
        for (int i = 0; i < perThread; ++i) sender.transmitPacket(rawPacket(0x80, std::string(300, fill)));
    };
    std::thread a(sendAll, 'a'), b(sendAll, 'b');
    a.join();
    b.join();

    // 2 * 50 packets of 23 + 300 bytes make 32300.
    ASSERT_EQ(sink.bytes.size(), size_t(2 * perThread * 323));
    BufferStream in(sink.bytes.data(), int32_t(sink.bytes.size()));
    receiver.attach(&in);
    for (int i = 0; i < 2 * perThread; ++i) {
        NetPacket p;
        ASSERT_TRUE(receiver.receivePacket(p));
        ASSERT_EQ(p.length, 300u);
        std::string payload(reinterpret_cast<char*>(p.data), p.length);
        // Each thread fills its payloads with one letter, so a payload that mixes letters, or a
        // header that does not parse, gives interleaving away.
        ASSERT_EQ(payload, std::string(300, payload[0]));
    }
    EXPECT_EQ(sender.packetsWritten(), uint32_t(2 * perThread));
}
