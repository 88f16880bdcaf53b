/*
 * Drives one PacketQueue through its two rings of 32, normal and priority, and checks what gets
 * in, what comes out first and when flow control switches. Packets enter through queuePacket and
 * leave through sendNext, which lends the packet to a callback; the fixture wraps both, so that a
 * packet is known by its hops or by a serial number in its id. Flow control is judged from the
 * normal packets found before the new one is added, so the expected results depend on the exact
 * order of calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ByteOrder.h"
#include "peer/PacketQueue.h"
#include "PacketTestBed.h"

namespace {

NetPacket packetOfHops(uint8_t hops, uint32_t serial = 0)
{
    // rawPacket gives equal ids, so the first four bytes are overwritten with the serial, low byte
    // first; the thread test reads it back with getLE32.
    NetPacket p = rawPacket(NetPacket::functionQuery, "q", 5, hops);
    putLE32(p.id.id, serial);
    return p;
}

class PacketQueueTest : public ::testing::Test {
protected:
    // Two rings of 32 full packets: kept off the stack.
    std::unique_ptr<PacketQueue> owned = std::make_unique<PacketQueue>();
    // Must stay declared after owned: members are initialised in order of declaration.
    PacketQueue& queue = *owned;

    bool queueNormal(uint8_t hops, bool useFlowControl = true)
    {
        return queue.queuePacket(packetOfHops(hops, serial++), false, useFlowControl);
    }
    // Takes one packet out as the packet loop would; gives its hops, or -1.
    int sendOne()
    {
        // Stays -1 when both queues are empty, as the callback is then not called.
        int hops = -1;
        queue.sendNext([&](const NetPacket& p) { hops = p.hops; });
        return hops;
    }

    uint32_t serial = 0;
};

}  // namespace

TEST_F(PacketQueueTest, PriorityQueueRefusesIts33rdPacketWhileTheFirst32AreUnsent)
{
    for (uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(queue.queuePacket(packetOfHops(1, i), true, true)) << i;
    EXPECT_FALSE(queue.queuePacket(packetOfHops(0, 99), true, true));
    EXPECT_EQ(queue.priorityQueued(), 32u);
    EXPECT_FALSE(queue.flowControl());  // priority traffic never moves flow control
    sendOne();
    EXPECT_TRUE(queue.queuePacket(packetOfHops(0, 100), true, true));
}

TEST_F(PacketQueueTest, PriorityPacketsGoFirstAndEachQueueKeepsItsOrder)
{
    queueNormal(1);
    queueNormal(2);
    queue.queuePacket(packetOfHops(7), true, true);
    queue.queuePacket(packetOfHops(8), true, true);
    std::vector<int> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(sendOne());
    EXPECT_EQ(sent, (std::vector<int>{7, 8, 1, 2, -1}));
}

TEST_F(PacketQueueTest, RingsKeepWorkingPastTheirCapacity)
{
    // The counts only grow; slots are reused modulo 32.
    for (int i = 0; i < 100; ++i) {
        // From i = 40 on the two hops differ (40 % 50 = 40, 40 % 40 = 0), so a mix-up of the rings
        // would show in the sends below.
        ASSERT_TRUE(queueNormal(uint8_t(i % 50), false));
        ASSERT_TRUE(queue.queuePacket(packetOfHops(uint8_t(i % 40)), true, false));
        ASSERT_EQ(sendOne(), i % 40);
        ASSERT_EQ(sendOne(), i % 50);
    }
    EXPECT_EQ(queue.normalQueued(), 0u);
    EXPECT_EQ(sendOne(), -1);
}

TEST_F(PacketQueueTest, FlowControlTurnsOnAbove50PercentAndOffBelow25)
{
    // Hops fall as packets are queued, so flow control never refuses one here.
    uint8_t hops = 90;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(queueNormal(hops--));
    EXPECT_FALSE(queue.flowControl());
    ASSERT_TRUE(queueNormal(hops--));  // found 16 queued: fill 50 keeps it off
    EXPECT_FALSE(queue.flowControl());
    ASSERT_TRUE(queueNormal(hops--));  // found 17: fill 53 turns it on
    EXPECT_TRUE(queue.flowControl());
    EXPECT_EQ(queue.normalQueued(), 18u);

    // Draining: it stays on from 16 down to 8 queued (fill 50 to 25)...
    while (queue.normalQueued() > 8) sendOne();
    ASSERT_TRUE(queueNormal(hops--));  // found 8: fill 25 keeps it
    EXPECT_TRUE(queue.flowControl());
    // Nine are queued now; two sends leave 7, the first count on the way down whose fill is below
    // 25.
    sendOne();
    sendOne();
    EXPECT_EQ(queue.normalQueued(), 7u);
    ASSERT_TRUE(queueNormal(200));  // found 7: fill 21 turns it off, so even a far packet gets in
    EXPECT_FALSE(queue.flowControl());
}

TEST_F(PacketQueueTest, UnderFlowControlOnlyPacketsNearerThanAllQueuedGetIn)
{
    // The smallest hops sit at the front, so comparing a new packet with the last one queued (9)
    // would wrongly let the 3 below in.
    for (uint8_t h : {3, 5, 4}) ASSERT_TRUE(queueNormal(h));
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(queueNormal(9));
    ASSERT_EQ(queue.normalQueued(), 17u);

    EXPECT_FALSE(queueNormal(3));  // found 17 queued: flow control on; 3 is not below 3
    EXPECT_TRUE(queue.flowControl());
    EXPECT_FALSE(queueNormal(9));
    EXPECT_TRUE(queueNormal(2));
    EXPECT_FALSE(queueNormal(2));  // the 2 just queued is now the smallest
    EXPECT_EQ(queue.normalQueued(), 18u);
    // Priority packets pass whatever their hops.
    EXPECT_TRUE(queue.queuePacket(packetOfHops(50), true, true));
}

TEST_F(PacketQueueTest, FullNormalQueueRefusesEvenANearerPacket)
{
    uint8_t hops = 99;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(queueNormal(hops--)) << i;
    EXPECT_TRUE(queue.flowControl());
    // 0 is below the smallest queued hops, 99 - 31 = 68, so flow control would let it in; the lack
    // of a free slot refuses it.
    EXPECT_FALSE(queueNormal(0));
    EXPECT_EQ(queue.normalQueued(), 32u);
}

TEST_F(PacketQueueTest, WithoutTheSettingOnlyAFullQueueRefuses)
{
    // Under flow control the 18th of these would be refused: 17 found is fill 53, and 5 is not
    // below 5.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(queueNormal(5, false)) << i;
    EXPECT_FALSE(queue.flowControl());
    EXPECT_FALSE(queueNormal(0, false));
    EXPECT_EQ(queue.normalQueued(), 32u);
}

TEST_F(PacketQueueTest, SwitchingTheSettingOffEndsFlowControlAtOnce)
{
    uint8_t hops = 90;
    for (int i = 0; i < 18; ++i) ASSERT_TRUE(queueNormal(hops--));
    ASSERT_TRUE(queue.flowControl());
    // 18 queued is fill 56, far above the level that ends flow control, so it is the setting that
    // turns it off here.
    EXPECT_TRUE(queueNormal(95, false));
    EXPECT_FALSE(queue.flowControl());
}

TEST_F(PacketQueueTest, APacketWhoseSendFailsStaysQueued)
{
    queueNormal(4);
    // A packet may leave its ring only after the callback has returned; removing it earlier would
    // lose it when the callback throws.
    EXPECT_THROW(queue.sendNext([](const NetPacket&) { throw std::runtime_error("peer gone"); }), std::runtime_error);
    EXPECT_EQ(queue.normalQueued(), 1u);
    EXPECT_EQ(sendOne(), 4);
}

TEST_F(PacketQueueTest, QueuedPacketIsACopyOfHeaderAndPayload)
{
    NetPacket original = rawPacket(NetPacket::functionHit, std::string(1500, 'h'), 6, 2);
    ASSERT_TRUE(queue.queuePacket(original, false, true));
    original.data[0] = 'X';  // the sender may reuse its buffer at once
    NetPacket sent;
    ASSERT_TRUE(queue.sendNext([&](const NetPacket& p) { sent.copyFrom(p); }));
    EXPECT_EQ(sent.function, NetPacket::functionHit);
    EXPECT_EQ(sent.ttl, 6);
    EXPECT_EQ(sent.hops, 2);
    EXPECT_EQ(sent.id, original.id);
    ASSERT_EQ(sent.length, 1500u);
    EXPECT_EQ(sent.data[0], 'h');
    EXPECT_EQ(sent.data[1499], 'h');
}

TEST_F(PacketQueueTest, ResetEmptiesBothQueuesAndClearsFlowControl)
{
    uint8_t hops = 90;
    for (int i = 0; i < 18; ++i) queueNormal(hops--);
    queue.queuePacket(packetOfHops(1), true, true);
    queue.reset();
    EXPECT_EQ(queue.normalQueued(), 0u);
    EXPECT_EQ(queue.priorityQueued(), 0u);
    EXPECT_FALSE(queue.flowControl());
    EXPECT_EQ(sendOne(), -1);
}

TEST_F(PacketQueueTest, ProducersOnManyThreadsAndOneConsumerLoseAndRepeatNothing)
{
    constexpr uint32_t producers = 4, perProducer = 2000;
    std::atomic<uint32_t> refusedForGood{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < producers; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < perProducer; ++i) {
                // Serials run from 0 to 7999 without overlap: thread 1 starts at 1 * 2000 + 0. A
                // repeated serial therefore means a packet delivered twice.
                NetPacket p = packetOfHops(uint8_t(t), t * perProducer + i);
                bool priority = i % 2 == 0;
                int attempts = 0;
                while (!queue.queuePacket(p, priority, false)) {
                    // The limit lets a producer end even if nobody empties the queue any more, so
                    // the join below cannot wait forever.
                    if (++attempts > 1000000) {
                        refusedForGood.fetch_add(1);
                        break;
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    std::set<uint32_t> seen;
    uint32_t duplicates = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Packets given up count as settled, and the deadline ends the loop if one was lost. The set
    // and the duplicate count need no lock, as this thread alone touches them.
    while (seen.size() + refusedForGood.load() < producers * perProducer && std::chrono::steady_clock::now() < deadline) {
        bool took = queue.sendNext([&](const NetPacket& p) {
            if (!seen.insert(getLE32(p.id.id)).second) ++duplicates;
        });
        if (!took) std::this_thread::yield();
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(refusedForGood.load(), 0u);
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(seen.size(), size_t(producers * perProducer));
}
