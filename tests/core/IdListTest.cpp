// The indexed seen-id list against the plain definition it must keep: a scan
// for contains and, for add, the entry with the smallest stamp (the
// highest-numbered of equals). Random runs cover what a hostile or unlucky
// peer brings: repeated ids, zero ids, a clock that stands still or goes back,
// and a stamp of 0.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/IdList.h"

namespace {

class PlainList {
public:
    explicit PlainList(int n) : entries(size_t(n)) {}
    bool contains(const UniqueId& id) const
    {
        for (const UniqueId& e : entries)
            if (e.equals(id)) return true;
        return false;
    }
    void add(const UniqueId& id, uint32_t now)
    {
        if (entries.empty()) return;
        size_t oldest = 0;
        for (size_t i = 1; i < entries.size(); ++i)
            if (entries[i].storedAt <= entries[oldest].storedAt) oldest = i;
        entries[oldest] = id;
        entries[oldest].storedAt = now;
    }
    int32_t countActive() const
    {
        int32_t n = 0;
        for (const UniqueId& e : entries) n += e.storedAt != 0;
        return n;
    }
    uint32_t oldestTime() const
    {
        uint32_t oldest = 0xFFFFFFFFu;
        for (const UniqueId& e : entries)
            if (e.storedAt && e.storedAt < oldest) oldest = e.storedAt;
        return oldest;
    }
    void clear() { std::fill(entries.begin(), entries.end(), UniqueId()); }

private:
    std::vector<UniqueId> entries;
};

UniqueId idFrom(uint32_t n)
{
    UniqueId id;
    for (int i = 0; i < 4; ++i) id.id[i] = uint8_t(n >> (8 * i));
    return id;
}

TEST(IdListIndex, BehavesAsThePlainListThroughRandomRuns)
{
    for (int size : {1, 2, 3, 17, 64}) {
        std::mt19937 random(uint32_t(size) * 7919u);
        IdList list(size);
        PlainList plain(size);
        uint32_t now = 1000;
        // A small id space, so ids repeat and evicted ones come back.
        const uint32_t idSpace = uint32_t(size) * 3 + 2;
        for (int step = 0; step < 20000; ++step) {
            uint32_t pick = random() % 100;
            if (pick < 55) {
                // Mostly one second per add, sometimes standing still, sometimes back, rarely 0.
                uint32_t clock = random() % 20;
                if (clock < 8) ++now;
                else if (clock == 8 && now > 5) now -= 5;
                UniqueId id = random() % 10 == 0 ? UniqueId() : idFrom(random() % idSpace + 1);
                uint32_t stamp = clock == 9 ? 0 : now;
                list.add(id, stamp);
                plain.add(id, stamp);
            } else if (pick < 99) {
                UniqueId id = random() % 20 == 0 ? UniqueId() : idFrom(random() % idSpace + 1);
                ASSERT_EQ(list.contains(id), plain.contains(id)) << "size " << size << " step " << step;
            } else {
                list.clear();
                plain.clear();
            }
            ASSERT_EQ(list.countActive(), plain.countActive()) << "size " << size << " step " << step;
            if (step % 97 == 0) {
                ASSERT_EQ(list.oldestTime(), plain.oldestTime());
            }
        }
        for (uint32_t n = 0; n <= idSpace; ++n) EXPECT_EQ(list.contains(idFrom(n)), plain.contains(idFrom(n)));
    }
}

// The seen list of a peer connection: an id stays findable through 3999 newer
// adds within the same second and is gone after the 4000th.
TEST(IdListIndex, AFullSeenListForgetsOldestFirst)
{
    IdList list(4000);
    for (uint32_t n = 1; n <= 4000; ++n) list.add(idFrom(n), 1000 + n / 1000);
    EXPECT_EQ(list.countActive(), 4000);
    EXPECT_FALSE(list.contains(UniqueId()));
    for (uint32_t n = 4001; n <= 7999; ++n) list.add(idFrom(n), 1010);
    EXPECT_FALSE(list.contains(idFrom(3999)));
    EXPECT_TRUE(list.contains(idFrom(4000)));
    list.add(idFrom(8000), 1010);
    EXPECT_FALSE(list.contains(idFrom(4000)));
    EXPECT_TRUE(list.contains(idFrom(8000)));
    EXPECT_EQ(list.oldestTime(), 1010u);
}

TEST(IdListIndex, AListNeverInitialisedHoldsNothing)
{
    IdList unused;
    EXPECT_FALSE(unused.contains(idFrom(1)));
    EXPECT_FALSE(unused.contains(UniqueId()));
    unused.add(idFrom(1), 5);
    unused.clear();
    EXPECT_EQ(unused.countActive(), 0);
}

}  // namespace
