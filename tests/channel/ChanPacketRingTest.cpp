#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "channel/ChanPacketRing.h"
#include "channel/ReaderWakeups.h"
#include "core/Exceptions.h"
#include "support/FakeServices.h"

namespace {

// Counts the reader's waits, so a test knows that a reader is waiting.
class CountingServices : public FakeServices {
public:
    void sleep(int32_t ms) override
    {
        ++sleeps;
        FakeServices::sleep(ms);
    }
    void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t ms) override
    {
        // Counted before the wait begins, because the threaded tests spin until the count leaves
        // zero and only then write.
        ++sleeps;
        FakeServices::waitForSignal(signal, lock, ms);
    }
    std::atomic<int> sleeps{0};
};

// Packet n carries n in its first four bytes and a fill byte derived from n, so a
// torn or misplaced copy shows.
ChanPacket numbered(uint32_t n, uint32_t length = 64)
{
    ChanPacket p;
    p.type = ChanPacket::typeData;
    p.len = length;
    std::memcpy(p.data, &n, 4);
    // The length must be at least 4: the subtraction is unsigned, so 3 would ask for about four
    // billion bytes. The fill is the low byte of the number, so 1000 gives 232.
    std::memset(p.data + 4, int(n & 0xFF), length - 4);
    return p;
}

uint32_t numberOf(const ChanPacket& p)
{
    uint32_t n;
    std::memcpy(&n, p.data, 4);
    return n;
}

bool intact(const ChanPacket& p)
{
    uint32_t n = numberOf(p);
    for (uint32_t i = 4; i < p.len; ++i)
        if (p.data[i] != uint8_t(n & 0xFF)) return false;
    return true;
}

class RingTest : public ::testing::Test {
protected:
    // The fake is declared before the ring, so it outlives the ring attached to it.
    RingTest() { ring->attach(fake); }

    void write(uint32_t count)
    {
        // Asking the ring for the number keeps payload and ring number equal across repeated
        // calls.
        for (uint32_t i = 0; i < count; ++i) ring->writePacket(numbered(ring->nextNumber()));
    }

    CountingServices fake;
    std::unique_ptr<ChanPacketRing> ring = std::make_unique<ChanPacketRing>();
    ChanPacket out;
};

}  // namespace

TEST_F(RingTest, FirstWriteIsNumberZeroAndKeepsOldestAtZero)
{
    EXPECT_EQ(ring->writePacket(numbered(0)), 0u);
    EXPECT_EQ(ring->nextNumber(), 1u);
    EXPECT_EQ(ring->newestNumber(), 0u);
    EXPECT_EQ(ring->oldestNumber(), 0u);
}

TEST_F(RingTest, CountersFollowTheWrites)
{
    // Packets 0 to 63 fit without loss and number 64 pushes out 0. After 70 writes the oldest is
    // 70 - 64 = 6.
    write(64);
    EXPECT_EQ(ring->oldestNumber(), 0u);
    write(1);
    EXPECT_EQ(ring->oldestNumber(), 1u);
    EXPECT_EQ(ring->newestNumber(), 64u);
    write(5);
    EXPECT_EQ(ring->nextNumber(), 70u);
    EXPECT_EQ(ring->oldestNumber(), 6u);
}

TEST_F(RingTest, ReaderBehindSkipsToTheOldestHeld)
{
    write(70);
    // Packets 6 to 69 are held, so a reader asking for 3 gets 6 and is told to ask for 7, not 4.
    EXPECT_EQ(ring->receivePacket(3, out), 7u);
    EXPECT_EQ(numberOf(out), 6u);
    EXPECT_TRUE(intact(out));
}

TEST_F(RingTest, PositionZeroStartsAtTheOldestHeld)
{
    write(5);
    EXPECT_EQ(ring->receivePacket(0, out), 1u);
    EXPECT_EQ(numberOf(out), 0u);
    // Now 105 are written, so the oldest is 105 - 64 = 41.
    write(100);
    EXPECT_EQ(ring->receivePacket(0, out), 42u);
    EXPECT_EQ(numberOf(out), 41u);
}

TEST_F(RingTest, SequentialReadAfterWrapGivesEveryHeldPacketInOrder)
{
    write(130);
    uint32_t pos = 0;
    for (uint32_t expected = 66; expected < 130; ++expected) {
        // Each answer is fed back as the next position, which must give 66 (130 - 64) to 129
        // without a gap.
        pos = ring->receivePacket(pos, out);
        ASSERT_EQ(numberOf(out), expected);
        ASSERT_TRUE(intact(out));
    }
    EXPECT_EQ(pos, 130u);
}

TEST_F(RingTest, PacketsOfDifferentLengthsKeepTheirOwnLength)
{
    ring->writePacket(numbered(0, 16384));
    ring->writePacket(numbered(1, 8));
    // The short packet is read first into the object that then takes the long one, so a length
    // left over from the earlier read would show.
    ring->receivePacket(1, out);
    EXPECT_EQ(out.len, 8u);
    ring->receivePacket(0, out);
    EXPECT_EQ(out.len, 16384u);
    EXPECT_TRUE(intact(out));
}

// A listener's start behind the newest packet: the SYNC in front of a DATA
// packet that may open the stream, once enough stream bytes lie behind it.
TEST_F(RingTest, StartBehindNewestCountsStreamBytesBackToASyncThatOpensAPacket)
{
    // pairs of SYNC and DATA; DATA packet k (k = 0, 1, ...) is numbered 2k + 1,
    // holds 1000 bytes and starts with 'c' (cannot open the stream) when
    // its number is in `continued`.
    auto fill = [&](uint32_t pairs, std::initializer_list<uint32_t> continued = {}) {
        for (uint32_t k = 0; k < pairs; ++k) {
            ring->writePacket(ChanPacket(ChanPacket::typeSync, "sync", 4));
            std::string data(1000, 'd');
            for (uint32_t c : continued)
                if (c == ring->nextNumber()) data[0] = 'c';
            ring->writePacket(ChanPacket(ChanPacket::typeData, data.data(), uint32_t(data.size())));
        }
    };
    const ChanPacketRing::DataStart opens = [](const uint8_t* first, uint32_t len) { return len > 0 && first[0] != 'c'; };
    struct Case {
        const char* what;
        uint32_t pairs;
        std::initializer_list<uint32_t> continued;
        uint32_t bytes, floor;
        bool judged;
        uint32_t start;
    } cases[] = {
        {"nothing asked: the newest DATA", 10, {}, 0, 0, false, 18},
        {"one packet's worth", 10, {}, 1000, 0, false, 18},
        {"just over two packets: three", 10, {}, 2001, 0, false, 14},
        {"more than is held: the oldest start", 10, {}, 1000000, 0, false, 0},
        {"never before the floor", 10, {}, 1000000, 7, false, 8},
        {"a floor on a DATA packet: its SYNC is out of reach", 10, {}, 1000000, 9, false, 10},
        {"past the wrap: the oldest held", 100, {}, 1000000, 0, false, 136},
        {"continued packets are passed over", 10, {19, 17}, 1000, 0, true, 14},
        {"nothing that opens: the floor", 3, {1, 3, 5}, 10, 0, true, 0},
        {"empty ring: the floor", 0, {}, 1000, 5, false, 5},
    };
    for (const Case& c : cases) {
        ring = std::make_unique<ChanPacketRing>();
        ring->attach(fake);
        fill(c.pairs, c.continued);
        EXPECT_EQ(ring->startBehindNewest(c.bytes, c.floor, c.judged ? opens : nullptr), c.start) << c.what;
    }
}

TEST_F(RingTest, StartBehindNewestNeedsTheSyncInFrontOfItsData)
{
    ring->writePacket(ChanPacket(ChanPacket::typeSync, "sync", 4));
    ring->writePacket(ChanPacket(ChanPacket::typeData, "first", 5));
    ring->writePacket(ChanPacket(ChanPacket::typeMeta, "meta", 4));  // a description between
    ring->writePacket(ChanPacket(ChanPacket::typeData, "second", 6));
    ring->writePacket(ChanPacket(ChanPacket::typeHead, "head", 4));
    EXPECT_EQ(ring->startBehindNewest(0, 0), 0u);
}

TEST_F(RingTest, ReaderWithNothingNewTimesOutAfterMoreThanThirtySeconds)
{
    write(3);
    uint32_t start = fake.getTime();
    try {
        // After three writes position 3 is the next number, so there is nothing to give. FAIL
        // returns from the test, so the elapsed time is checked only after the exception.
        ring->receivePacket(3, out);
        FAIL() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "Timeout");
    }
    EXPECT_EQ(fake.getTime() - start, 31u);
}

TEST_F(RingTest, EmptyRingTimesOutForAnyPosition)
{
    EXPECT_THROW(ring->receivePacket(0, out), TimeoutException);
}

TEST_F(RingTest, ReaderAheadWaitsForTheNextPacket)
{
    fake.realSleep = true;  // the reader must not run the fake clock out before the write
    write(2);
    std::atomic<uint32_t> next{0}, got{0};
    std::thread reader([&] {
        ChanPacket p;
        // Position 10 lies beyond the two packets written, yet the reader is not held until number
        // 10 exists: the next write, number 2, satisfies it and its position drops back to 3.
        next = ring->receivePacket(10, p);
        got = numberOf(p);
    });
    while (fake.sleeps.load() == 0) std::this_thread::yield();
    ring->writePacket(numbered(2));
    reader.join();
    EXPECT_EQ(got.load(), 2u);
    EXPECT_EQ(next.load(), 3u);
}

TEST_F(RingTest, ResetStartsNumberingAgainAndReadersAheadWait)
{
    fake.realSleep = true;
    write(90);
    // Position 80 was held a moment ago. After the reset it lies ahead of an empty ring, so the
    // reader must wait rather than get the old packet 80.
    ring->reset();
    EXPECT_EQ(ring->nextNumber(), 0u);
    EXPECT_EQ(ring->oldestNumber(), 0u);
    std::atomic<uint32_t> next{0}, got{0};
    std::thread reader([&] {
        ChanPacket p;
        next = ring->receivePacket(80, p);
        got = numberOf(p);
    });
    while (fake.sleeps.load() == 0) std::this_thread::yield();
    // Payloads before the reset ran from 0 to 89, so 1000 can only come from this write, although
    // the ring numbers it 0.
    EXPECT_EQ(ring->writePacket(numbered(1000)), 0u);
    reader.join();
    EXPECT_EQ(got.load(), 1000u);
    EXPECT_EQ(next.load(), 1u);
}

TEST_F(RingTest, ReadersAtTheirOwnPaceSeeWholePacketsInIncreasingOrder)
{
    fake.realSleep = true;
    constexpr uint32_t total = 2000;
    constexpr int readerCount = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r) {
        readers.emplace_back([&, r] {
            ChanPacket p;
            uint32_t pos = 0, last = 0;
            bool first = true;
            // Ends once packet 1999 is read. The writer stops there, so 1936 to 1999 stay held and
            // even the slowest reader gets to it.
            while (last + 1 < total) {
                pos = ring->receivePacket(pos, p);
                uint32_t n = numberOf(p);
                // The first packet is exempt from the order check because last starts at 0, which
                // would condemn a genuine packet 0.
                if (!intact(p) || (!first && n <= last) || n + 1 != pos) ++failures;
                first = false;
                last = n;
                if (r == 0) std::this_thread::yield();  // one slow reader that falls behind
            }
        });
    }
    for (uint32_t i = 0; i < total; ++i) ring->writePacket(numbered(i, 1024 + i % 512));
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RingTest, HoldFindsPacketsAsAReadDoesWithoutWaiting)
{
    struct Case {
        uint32_t written, asked;
        bool found;
        uint32_t held;  // the packet held, and where pos is moved to
    } cases[] = {
        {0, 0, false, 0},  // nothing yet
        {5, 0, true, 0},   // 0: the oldest held
        {5, 3, true, 3},
        {5, 5, false, 5},  // the next one, not written yet
        {5, 9, false, 5},  // beyond the end (a reset ring): the next one
        {70, 3, true, 6},  // overwritten: the oldest held
        {70, 69, true, 69},
    };
    for (const Case& c : cases) {
        ring = std::make_unique<ChanPacketRing>();
        ring->attach(fake);
        write(c.written);
        uint32_t pos = c.asked;
        ChanPacketRing::Held held;
        ASSERT_EQ(ring->hold(pos, held), c.found) << c.written << "/" << c.asked;
        EXPECT_EQ(pos, c.held) << c.written << "/" << c.asked;
        if (!c.found) continue;
        EXPECT_EQ(held.number, c.held);
        EXPECT_EQ(held.type, ChanPacket::typeData);
        ASSERT_EQ(held.len, 64u);
        uint32_t n;
        std::memcpy(&n, held.data, 4);
        EXPECT_EQ(n, c.held);
    }
}

TEST_F(RingTest, AHeldPacketKeepsItsBytesUntilLetGoAndOnlyThenIsWrittenOver)
{
    write(1);
    uint32_t pos = 0;
    ChanPacketRing::Held held;
    ASSERT_TRUE(ring->hold(pos, held));
    const uint8_t* bytes = held.data;
    // Packet 64 takes packet 0's slot; its buffer becomes the spare that
    // packet 65 is written into, which has to wait for the hold.
    write(64);
    EXPECT_EQ(ring->oldestNumber(), 1u);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        ring->writePacket(numbered(65));
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
    ChanPacket copy;
    copy.len = held.len;
    std::memcpy(copy.data, bytes, held.len);
    EXPECT_EQ(numberOf(copy), 0u);
    EXPECT_TRUE(intact(copy));
    // Moved, the hold goes with it; let go, the writer goes on.
    ChanPacketRing::Held moved = std::move(held);
    EXPECT_FALSE(held);
    EXPECT_TRUE(moved);
    moved.release();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(ring->receivePacket(65, out), 66u);
    EXPECT_EQ(numberOf(out), 65u);
}

namespace {

// Records which threads a ring woke.
struct RecordedWakeups : ReaderWakeups {
    void wake(uint64_t threads) override { woken.push_back(threads); }
    std::vector<uint64_t> woken;
};

}  // namespace

TEST_F(RingTest, EachStoreWakesTheWatchingThreadsOnceWhateverTheirReaders)
{
    RecordedWakeups threads;
    ring->attachWakeups(&threads);
    write(1);
    EXPECT_TRUE(threads.woken.empty());
    ring->watch(0);
    ring->watch(5);
    write(1);
    ring->unwatch(0);
    ring->reset();
    ring->unwatch(5);
    write(1);
    EXPECT_EQ(threads.woken, (std::vector<uint64_t>{0x21, 0x20}));
}

// Waits only for the writer's signal (bounded, so a missing signal fails rather than hangs).
class SignalOnlyServices : public FakeServices {
public:
    void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t) override
    {
        waiting = true;
        // The requested wait is ignored in favour of ten seconds, so a reader that merely polls
        // cannot pass for one that was woken.
        if (signal.wait_for(lock, std::chrono::seconds(10)) == std::cv_status::timeout) missedSignal = true;
    }
    std::atomic<bool> waiting{false}, missedSignal{false};
};

TEST(RingSignal, WriterWakesAWaitingReader)
{
    SignalOnlyServices signalOnly;
    auto ring = std::make_unique<ChanPacketRing>();
    ring->attach(signalOnly);
    std::atomic<uint32_t> next{0};
    std::thread reader([&] {
        ChanPacket p;
        next = ring->receivePacket(0, p);
    });
    while (!signalOnly.waiting.load()) std::this_thread::yield();
    ChanPacket packet;
    const char byte = 7;
    packet.init(ChanPacket::typeData, &byte, 1);
    ring->writePacket(packet);
    reader.join();
    EXPECT_EQ(next.load(), 1u);
    EXPECT_FALSE(signalOnly.missedSignal.load());
}

// A reader that named the generation it joined under hears of a reset at
// once, waiting or not: its channel ended, and the ring may carry another's.
TEST(RingSignal, AResetEndsAWaitingReaderOfThatGeneration)
{
    SignalOnlyServices signalOnly;
    auto ring = std::make_unique<ChanPacketRing>();
    ring->attach(signalOnly);
    ring->writePacket(ChanPacket(ChanPacket::typeData, "a", 1));
    const uint32_t joined = ring->generation();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        ChanPacket p;
        try {
            ring->receivePacket(1, p, nullptr, &joined);
        } catch (const ChannelEndedException& e) {
            ended = std::strcmp(e.what(), "Channel closed") == 0;
        }
    });
    while (!signalOnly.waiting.load()) std::this_thread::yield();
    ring->reset();
    reader.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(signalOnly.missedSignal.load());

    // The next channel's packets are not for it, nor is an old position.
    ring->writePacket(ChanPacket(ChanPacket::typeData, "b", 1));
    ChanPacket p;
    EXPECT_THROW(ring->receivePacket(0, p, nullptr, &joined), ChannelEndedException);
    const uint32_t now = ring->generation();
    EXPECT_EQ(ring->receivePacket(0, p, nullptr, &now), 1u);
    EXPECT_EQ(p.data[0], 'b');
    // A reader that names no generation goes on as before.
    EXPECT_EQ(ring->receivePacket(0, p), 1u);
}

// Packet n of the stress test: its number, its length, then bytes that depend
// on both the number and the place, so a copy mixing two packets or cut short fails.
ChanPacket stressPacket(uint32_t n)
{
    ChanPacket p;
    p.type = ChanPacket::typeData;
    // Lengths run from 12, the header alone, up to 16383: packet 1 has 12 + 7919 = 7931, packet 3
    // has 12 + 23757 % 16372 = 7397.
    p.len = 12 + (n * 7919u) % (ChanPacket::maxData - 12);
    std::memcpy(p.data, &n, 4);
    std::memcpy(p.data + 4, &p.len, 4);
    uint32_t sum = 0;
    for (uint32_t i = 12; i < p.len; ++i) {
        p.data[i] = uint8_t(n * 31u + i);
        sum += p.data[i];
    }
    std::memcpy(p.data + 8, &sum, 4);
    return p;
}

bool stressIntact(const ChanPacket& p, uint32_t& number)
{
    uint32_t len, sum, check = 0;
    std::memcpy(&number, p.data, 4);
    std::memcpy(&len, p.data + 4, 4);
    std::memcpy(&sum, p.data + 8, 4);
    // The length stored in the payload must match the packet's own field, which catches one
    // packet's length paired with another's bytes. The number is filled in even when the answer is
    // false.
    if (p.type != ChanPacket::typeData || len != p.len || p.len < 12) return false;
    for (uint32_t i = 12; i < p.len; ++i) {
        if (p.data[i] != uint8_t(number * 31u + i)) return false;
        check += p.data[i];
    }
    return check == sum;
}

// Waits for real without moving the clock: many short waits never add up to the time-out.
class RealWaitServices : public FakeServices {
public:
    void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t ms) override
    {
        signal.wait_for(lock, std::chrono::milliseconds(ms));
    }
};

// One writer that never pauses and many readers, some slow enough to be
// overtaken mid-copy: every packet read is whole, numbers only increase, and the
// number to ask for next follows the packet given.
TEST(RingStress, OneWriterManyReadersSeeOnlyWholePackets)
{
    RealWaitServices services;
    auto ring = std::make_unique<ChanPacketRing>();
    ring->attach(services);
    constexpr uint32_t total = 4000;
    constexpr int readerCount = 8;
    std::atomic<int> torn{0}, disorder{0};
    std::atomic<uint64_t> skipped{0}, read{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r) {
        readers.emplace_back([&, r] {
            auto p = std::make_unique<ChanPacket>();
            uint32_t pos = 0, last = 0, number = 0;
            bool first = true;
            while (last + 1 < total) {
                pos = ring->receivePacket(pos, *p);
                if (!stressIntact(*p, number)) {
                    ++torn;
                    continue;
                }
                if ((!first && number <= last) || number + 1 != pos) ++disorder;
                // Going from 10 to 15 counts 4. Packets missed before a reader's first one are not
                // counted.
                if (!first) skipped += number - last - 1;
                ++read;
                first = false;
                last = number;
                // The fence emits no hardware barrier but keeps the compiler from removing the
                // loop. Reader 0 does not spin, reader 7 spins 1400 times.
                for (int spin = 0; spin < r * 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
            }
        });
    }
    auto packet = std::make_unique<ChanPacket>();
    for (uint32_t i = 0; i < total; ++i) {
        *packet = stressPacket(i);
        ring->writePacket(*packet);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(disorder.load(), 0);
    // One reader can count at most 4000 packets, so passing this takes at least two.
    EXPECT_GT(read.load(), uint64_t(total));
    RecordProperty("skipped", std::to_string(skipped.load()));
}

// The same writer with readers that hold packets where they are stored, as
// the stream loop does to write them to sockets: while held, a packet's bytes
// stay whole and unchanged, however far the writer has gone meanwhile.
TEST(RingStress, HeldPacketsStayWholeWhileTheWriterGoesOn)
{
    RealWaitServices services;
    auto ring = std::make_unique<ChanPacketRing>();
    ring->attach(services);
    constexpr uint32_t total = 4000;
    constexpr int holderCount = 6;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, changed{0}, disorder{0};
    std::atomic<uint64_t> held{0};
    std::vector<std::thread> holders;
    for (int r = 0; r < holderCount; ++r) {
        holders.emplace_back([&, r] {
            auto copy = std::make_unique<ChanPacket>();
            uint32_t pos = 0, last = 0, number = 0;
            bool first = true;
            while (!done.load()) {
                ChanPacketRing::Held packet;
                if (!ring->hold(pos, packet)) {
                    std::this_thread::yield();
                    continue;
                }
                copy->type = packet.type;
                copy->len = packet.len;
                std::memcpy(copy->data, packet.data, packet.len);
                if (!stressIntact(*copy, number)) ++torn;
                if ((!first && number <= last) || number != packet.number) ++disorder;
                // Some keep the hold a while, so the writer comes round to their buffer.
                for (int spin = 0; spin < r * 300; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                if (std::memcmp(copy->data, packet.data, packet.len) != 0) ++changed;
                ++held;
                first = false;
                last = number;
                pos = packet.number + 1;
            }
        });
    }
    auto packet = std::make_unique<ChanPacket>();
    for (uint32_t i = 0; i < total; ++i) {
        *packet = stressPacket(i);
        ring->writePacket(*packet);
    }
    done = true;
    for (std::thread& t : holders) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(changed.load(), 0);
    EXPECT_EQ(disorder.load(), 0);
    EXPECT_GT(held.load(), uint64_t(total));
}

// ---- The packet being filled ------------------------------------------------------

namespace {

std::string heldBytes(const ChanPacketRing::Held& h) { return std::string(reinterpret_cast<const char*>(h.data), h.len); }

ChanPacket dataOf(const std::string& text)
{
    ChanPacket p;
    p.init(ChanPacket::typeData, text.data(), uint32_t(text.size()));
    return p;
}

}  // namespace

// What has come of the packet being filled can be held as it grows; once
// stored whole it is the same fill, in place; a relay reads it whole.
TEST_F(RingTest, APacketBeingFilledIsHeldAsItGrowsAndStoredWithoutACopy)
{
    write(1);
    ChanPacketRing::Held part;
    EXPECT_FALSE(ring->holdPartial(1, part));  // nothing being filled

    ring->beginPartial(16);
    const uint32_t before = ring->changes();
    ring->appendPartial("abc", 3);
    EXPECT_NE(ring->changes(), before);
    ASSERT_TRUE(ring->holdPartial(1, part));
    EXPECT_EQ(part.number, 1u);
    EXPECT_EQ(part.type, ChanPacket::typeData);
    EXPECT_EQ(heldBytes(part), "abc");
    const uint32_t fill = part.fill;
    EXPECT_NE(fill, 0u);
    EXPECT_FALSE(ring->holdPartial(0, part));  // only the next number is being filled
    part.release();

    // A description stored meanwhile takes the number; the fill goes on after it.
    ring->writePacket(ChanPacket(ChanPacket::typeMeta, "<x/>", 4));
    ring->appendPartial("defghijklmnop", 13);
    EXPECT_FALSE(ring->holdPartial(1, part));
    ASSERT_TRUE(ring->holdPartial(2, part));
    EXPECT_EQ(heldBytes(part), "abcdefghijklmnop");
    const uint8_t* where = part.data;
    part.release();

    EXPECT_EQ(ring->storePartial(dataOf("abcdefghijklmnop")), 2u);
    EXPECT_FALSE(ring->holdPartial(3, part));
    uint32_t pos = 2;
    ChanPacketRing::Held whole;
    ASSERT_TRUE(ring->hold(pos, whole));
    EXPECT_EQ(whole.fill, fill);
    EXPECT_EQ(whole.data, where);  // the buffer it grew in took the slot's place
    EXPECT_EQ(heldBytes(whole), "abcdefghijklmnop");
    whole.release();
    ChanPacket relayed;
    EXPECT_EQ(ring->receivePacket(2, relayed), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(relayed.data), relayed.len), "abcdefghijklmnop");
}

TEST_F(RingTest, AFillGivenUpOrNotMatchingItsPacketIsNoMore)
{
    struct Case {
        const char* what;
        bool drop;            // the input failed inside the packet
        const char* stored;   // then stored: the packet given to storePartial
        uint32_t storedFill;  // whether the stored packet is the fill (1) or a copy (0)
    } cases[] = {
        {"stored as filled", false, "1234", 1},
        {"stored with other bytes than were added", false, "12345", 0},
        {"given up, the next packet stored on its own", true, "5678", 0},
    };
    for (const Case& c : cases) {
        ring = std::make_unique<ChanPacketRing>();
        ring->attach(fake);
        write(1);
        ring->beginPartial(4);
        ring->appendPartial("1234", 4);
        ChanPacketRing::Held part;
        ASSERT_TRUE(ring->holdPartial(1, part)) << c.what;
        const uint32_t fill = part.fill;
        part.release();
        if (c.drop) {
            ring->dropPartial();
            EXPECT_FALSE(ring->holdPartial(1, part)) << c.what;
            ring->writePacket(dataOf(c.stored));
        } else {
            ring->storePartial(dataOf(c.stored));
        }
        uint32_t pos = 1;
        ChanPacketRing::Held whole;
        ASSERT_TRUE(ring->hold(pos, whole)) << c.what;
        EXPECT_EQ(heldBytes(whole), c.stored) << c.what;
        EXPECT_EQ(whole.fill, c.storedFill ? fill : 0u) << c.what;
        whole.release();
        // The next fill is another, from its own beginning.
        ring->beginPartial(2);
        ring->appendPartial("xy", 2);
        ASSERT_TRUE(ring->holdPartial(2, part)) << c.what;
        EXPECT_EQ(heldBytes(part), "xy") << c.what;
        EXPECT_NE(part.fill, fill) << c.what;
    }
}

// A relay stream may be framing the packet being filled, so nothing may be
// stored inside it: a description stored meanwhile (by another thread) waits
// until the packet ends, stored whole or not, and a later one takes the place
// of an earlier one still waiting; with nothing being filled it is stored at
// once. A part held tells the length the packet has once whole, and a packet
// stored with another length than the one begun is not the fill.
TEST_F(RingTest, ADescriptionWaitsForThePacketBeingFilled)
{
    struct Case {
        const char* what;
        int end;             // 0: stored as filled, 1: given up, then stored; 2: stored 5 bytes long
        const char* stored;  // from packet 1 on: type letter and bytes
        bool isFill;         // the DATA packet stored is the fill
    } cases[] = {
        {"stored as filled", 0, "D1234 M<b/>", true},
        {"given up", 1, "M<b/> D1234", false},
        {"stored with another length", 2, "M<b/> D12345", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ring = std::make_unique<ChanPacketRing>();
        ring->attach(fake);
        ring->writeAfterFill(ChanPacket(ChanPacket::typeMeta, "<0/>", 4));  // nothing filled: at once
        ring->beginPartial(4);
        ring->appendPartial("12", 2);
        ring->writeAfterFill(ChanPacket(ChanPacket::typeMeta, "<a/>", 4));
        ring->appendPartial("34", 2);
        ring->writeAfterFill(ChanPacket(ChanPacket::typeMeta, "<b/>", 4));
        EXPECT_EQ(ring->nextNumber(), 1u);
        ChanPacketRing::Held part;
        ASSERT_TRUE(ring->holdPartial(1, part));
        EXPECT_EQ(heldBytes(part), "1234");
        EXPECT_EQ(part.whole, 4u);
        const uint32_t fill = part.fill;
        part.release();
        if (c.end == 0) ring->storePartial(dataOf("1234"));
        if (c.end == 1) {
            ring->dropPartial();
            ring->writePacket(dataOf("1234"));
        }
        if (c.end == 2) ring->storePartial(dataOf("12345"));
        std::string stored;
        for (uint32_t n = 1; n < ring->nextNumber(); ++n) {
            ring->receivePacket(n, out);
            stored += (stored.empty() ? "" : " ") + std::string(1, char(out.type >> 24)) +
                      std::string(reinterpret_cast<const char*>(out.data), out.len);
        }
        EXPECT_EQ(stored, c.stored);
        uint32_t pos = c.end == 0 ? 1 : 2;
        ChanPacketRing::Held data;
        ASSERT_TRUE(ring->hold(pos, data));
        EXPECT_EQ(data.fill, c.isFill ? fill : 0u);
        EXPECT_FALSE(ring->filling());
    }
}

// A source filling packets in small parts, and readers that follow it live at
// their own pace, holding what has come so far and then the rest once whole
// (some fall behind and go on at the oldest packet held): every byte held is
// the packet's own, and a held part does not change while the source goes on.
TEST(RingStress, PartsOfAPacketBeingFilledStayAsTheyWereWhileHeld)
{
    RealWaitServices services;
    auto ring = std::make_unique<ChanPacketRing>();
    ring->attach(services);
    constexpr uint32_t total = 1500;
    constexpr uint32_t packetSize = 1000;
    constexpr int readerCount = 6;
    auto byteOf = [](uint32_t packet, uint32_t i) { return uint8_t((packet * 7 + i * 13) & 0xFF); };
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<uint64_t> parts{0}, wholes{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r) {
        readers.emplace_back([&, r] {
            std::vector<uint8_t> copy(ChanPacket::maxData);
            uint32_t pos = 0;
            while (!done.load()) {
                ChanPacketRing::Held held;
                const bool whole = ring->hold(pos, held);
                if (!whole && !ring->holdPartial(pos, held)) {
                    std::this_thread::yield();
                    continue;
                }
                std::memcpy(copy.data(), held.data, held.len);
                for (uint32_t i = 0; i < held.len; ++i)
                    if (copy[i] != byteOf(held.number, i)) {
                        ++wrong;
                        break;
                    }
                if (whole && held.len != packetSize) ++wrong;
                for (int spin = 0; spin < r * 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                if (std::memcmp(copy.data(), held.data, held.len) != 0) ++wrong;
                if (whole) {
                    ++wholes;
                    pos = held.number + 1;
                } else {
                    ++parts;
                }
            }
        });
    }
    auto packet = std::make_unique<ChanPacket>();
    for (uint32_t n = 0; n < total; ++n) {
        packet->type = ChanPacket::typeData;
        packet->len = packetSize;
        for (uint32_t i = 0; i < packetSize; ++i) packet->data[i] = byteOf(n, i);
        ring->beginPartial(packetSize);
        for (uint32_t at = 0; at < packetSize;) {
            const uint32_t part = std::min<uint32_t>(packetSize - at, 1 + (n + at) % 97);
            ring->appendPartial(packet->data + at, part);
            at += part;
        }
        ring->storePartial(*packet);
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(wholes.load(), uint64_t(total));
    EXPECT_GT(parts.load(), 0u);
}
