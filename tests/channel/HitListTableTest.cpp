/*
 * Drives the table of hit lists through a fake clock and a host that records its callbacks.
 * Storing a hit finds the list by the channel's identifier or takes a free entry for it, and the
 * host hears of each new list. Expiry and clearing free entries again and report them as removed,
 * but they treat a list in use differently. The later tests run writers, expiry and a reader at
 * once, and follow the totals the table keeps over its lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "settings/ChannelSettings.h"
#include "support/FakeServices.h"

namespace {

// Records the hit-list callbacks, and checks that the table's lock is free
// when they come.
class HitListHost : public AppHost {
public:
    explicit HitListHost(const HitListTable& t) : table(t) {}

    void onHitListAdded(HitList* list) override
    {
        table.countHitLists();  // would deadlock if the table's lock were still held
        std::lock_guard<std::mutex> guard(lock);
        added.push_back(list);
    }
    void onHitListRemoved(HitList* list) override
    {
        table.countHitLists();
        std::lock_guard<std::mutex> guard(lock);
        removed.push_back(list);
    }

    const HitListTable& table;
    std::mutex lock;  // callbacks come from several threads
    // The pointers are read after the callback has returned, even for a removed list, whose entry
    // the tests expect to find emptied but with its index kept.
    std::vector<HitList*> added, removed;
};

// Spreads n over the first two bytes, low byte first, so 300 gives 44 and 1 and values up to 65535
// stay distinct. The fixed last byte keeps the identifier from being all zero, which the table
// would refuse.
UniqueId channelId(uint32_t n)
{
    UniqueId id;
    id.id[0] = uint8_t(n);
    id.id[1] = uint8_t(n >> 8);
    id.id[15] = 0xC5;
    return id;
}

ChannelInfo channel(uint32_t n, const char* name = "Channel")
{
    ChannelInfo info;
    info.id = channelId(n);
    info.name.set(name);
    // A known content type matters to the rename test: a later hit may then fill in the genre but
    // not replace the name.
    info.contentType = ContentType::MP3;
    return info;
}

ChannelHit hitAt(uint32_t address)
{
    ChannelHit h;
    // The port is the same throughout, so two hits are the same host exactly when their addresses
    // are equal.
    h.host = HostAddr(address, 7144);
    return h;
}

class HitListTableTest : public ::testing::Test {
protected:
    // Runs after the members below are built, so the table, the clock and the host all exist when
    // they are tied together.
    HitListTableTest() { table->attach(fake, host); }

    // Ages the lists by the settings' deadHitAge, as the channel manager does.
    int32_t expireByDeadHitAge() { return table->expireHits(uint32_t(settings.deadHitAge.load()), fake.getTime()); }

    FakeServices fake;
    ChannelSettings settings{fake};
    std::unique_ptr<HitListTable> table = std::make_unique<HitListTable>();
    // Has to stay below the table, because members are built in the order they are declared and
    // this one binds a reference to it.
    HitListHost host{*table};
};

}  // namespace

TEST_F(HitListTableTest, FirstHitCreatesTheListAndLaterOnesUpdateIt)
{
    ChannelHit stored;
    ASSERT_TRUE(table->storeHit(channel(1, "Jazz"), hitAt(0x01010101), &stored));
    // The hit was passed in without a time, so the stamp comes from the table's clock and is
    // visible in the copy handed back.
    EXPECT_EQ(stored.time, fake.getTime());
    ASSERT_EQ(host.added.size(), 1u);
    EXPECT_EQ(host.added[0]->index, 0);

    ChannelInfo later = channel(1, "Renamed");
    later.genre.set("Swing");
    ASSERT_TRUE(table->storeHit(later, hitAt(0x02020202)));
    EXPECT_EQ(host.added.size(), 1u);
    EXPECT_EQ(table->countHitLists(), 1);

    ChannelInfo info;
    ASSERT_TRUE(table->hitListById(channelId(1), &info));
    EXPECT_STREQ(info.name.text(), "Jazz");  // the type was known, so the name stays
    EXPECT_STREQ(info.genre.text(), "Swing");
    int hits = 0;
    EXPECT_TRUE(table->withHitList(channelId(1), [&](const HitList& l) { hits = l.countHits(); }));
    EXPECT_EQ(hits, 2);
}

TEST_F(HitListTableTest, HitsWithoutAnIdentifierAreDropped)
{
    // The identifier is left at zero. A name alone is not enough to create a list.
    ChannelInfo anonymous;
    anonymous.name.set("x");
    EXPECT_FALSE(table->storeHit(anonymous, hitAt(0x01010101)));
    EXPECT_FALSE(table->newHitList(anonymous));
    EXPECT_EQ(table->countHitLists(), 0);
    EXPECT_FALSE(table->hitListById(UniqueId()));
}

TEST_F(HitListTableTest, FullTableDropsHitsForNewChannelsOnly)
{
    for (uint32_t n = 1; n <= 200; ++n) ASSERT_TRUE(table->storeHit(channel(n), hitAt(0x0A000001)));
    EXPECT_EQ(table->countHitLists(), 200);
    EXPECT_FALSE(table->storeHit(channel(201), hitAt(0x0A000001)));
    EXPECT_FALSE(table->newHitList(channel(202)));
    EXPECT_FALSE(table->hitListById(channelId(201)));
    // Channel 200 already has its list, so a second host for it needs no free entry even though
    // the table is full.
    EXPECT_TRUE(table->storeHit(channel(200), hitAt(0x0A000002)));
    EXPECT_EQ(host.added.size(), 200u);
}

TEST_F(HitListTableTest, ListWithOnlyOldHitsDisappearsEvenWhileUsed)
{
    table->storeHit(channel(1), hitAt(0x01010101));
    table->storeHit(channel(2), hitAt(0x01010101));
    // The mark protects a list from clearing but not from expiry, which this test and the next one
    // show between them.
    table->markHitListUsed(channelId(1), true);
    fake.advance(400);
    table->storeHit(channel(2), hitAt(0x02020202));
    fake.advance(201);  // 601 s after the first hits
    // Two hits are 601 s old here, one in each list, yet the result is 1: it counts lists removed,
    // not hits. Channel 2 stays because its second hit is 201 s old.
    EXPECT_EQ(expireByDeadHitAge(), 1);  // deadHitAge 600 from the settings
    EXPECT_FALSE(table->hitListById(channelId(1)));
    EXPECT_TRUE(table->hitListById(channelId(2)));
    ASSERT_EQ(host.removed.size(), 1u);
    EXPECT_EQ(host.removed[0]->index, 0);
    EXPECT_FALSE(host.removed[0]->isInUse());
    EXPECT_EQ(host.removed[0]->used, 0);

    settings.deadHitAge = 100;
    fake.advance(100);
    // The hit left in channel 2 is now 201 + 100 = 301 s old, past the new limit of 100.
    EXPECT_EQ(expireByDeadHitAge(), 1);
    EXPECT_EQ(table->countHitLists(), 0);
}

TEST_F(HitListTableTest, ClearingKeepsListsInUseByARelay)
{
    table->storeHit(channel(1), hitAt(0x01010101));
    table->storeHit(channel(2), hitAt(0x01010101));
    table->storeHit(channel(3), hitAt(0x01010101));
    table->markHitListUsed(channelId(2), true);
    table->clearHitLists();
    EXPECT_EQ(table->countHitLists(), 1);
    EXPECT_TRUE(table->hitListById(channelId(2)));
    EXPECT_EQ(host.removed.size(), 2u);

    table->markHitListUsed(channelId(2), false);
    table->clearHitLists();
    EXPECT_EQ(table->countHitLists(), 0);
    // A freed entry is taken again by the next new channel, with its index kept.
    ASSERT_TRUE(table->newHitList(channel(9)));
    EXPECT_EQ(host.added.back()->index, 0);
}

TEST_F(HitListTableTest, SearchFindsTheFirstMatchingListInTableOrder)
{
    ChannelInfo rock = channel(1, "Rock One");
    ChannelInfo jazz1 = channel(2, "Jazz Cafe");
    ChannelInfo jazz2 = channel(3, "More Jazz");
    table->storeHit(rock, hitAt(0x01010101));
    table->storeHit(jazz1, hitAt(0x01010101));
    table->storeHit(jazz2, hitAt(0x01010101));
    ChannelInfo query;
    query.name.set("JAZZ");
    ChannelInfo found;
    // JAZZ finds Jazz Cafe, so case is ignored and part of a name is enough. More Jazz sits in a
    // later entry and is not the one returned.
    ASSERT_TRUE(table->hitListFor(query, &found));
    EXPECT_EQ(found.id, channelId(2));
    query.name.set("blues");
    EXPECT_FALSE(table->hitListFor(query));
}

TEST_F(HitListTableTest, ChooseAndDropWorkOnTheListOfTheIdentifier)
{
    ChannelHit a = hitAt(0x01010101);
    a.uptime = 10;
    ChannelHit b = hitAt(0x02020202);
    b.uptime = 20;
    table->storeHit(channel(1), a);
    table->storeHit(channel(1), b);
    // The host with uptime 20 wins over the one with 10. Once it is dropped the other is chosen,
    // and a channel without a list gives an empty hit instead of failing.
    EXPECT_EQ(table->chooseHit(channelId(1), false, uint32_t(settings.maxPushHops.load())).host, b.host);
    table->dropHost(channelId(1), b.host);
    EXPECT_EQ(table->chooseHit(channelId(1), false, uint32_t(settings.maxPushHops.load())).host, a.host);
    EXPECT_TRUE(table->chooseHit(channelId(7), true, uint32_t(settings.maxPushHops.load())).isEmpty());
}

// Three writers store hits while one thread expires them and another reads the lists. Each hit
// carries a listener count derived from its address, so the reader can tell from a slot alone
// whether its fields belong together.
TEST_F(HitListTableTest, ConcurrentStoresExpiriesAndReadersKeepListsConsistent)
{
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t i = 0; i < 3000; ++i) {
                // The low address byte and the listener count are both i % 250. Writers that hit
                // the same slot differ in hops but agree on the count, so overwriting one another
                // is no inconsistency.
                ChannelHit h = hitAt(0x0A000000 + (i % 250));
                h.hops = w;
                h.listeners = int32_t(i % 250);
                table->storeHit(channel(1 + i % 20), h);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            fake.advance(1);
            // With an age of 0, each hit stored before the current second goes, so lists keep
            // vanishing and being created anew under the reader.
            table->expireHits(0, fake.getTime());
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            table->forEachHitList([&](const HitList& l) {
                // A list without an identifier, or with more hits than it has slots, would mean
                // that the reader saw an entry while it was being filled or cleared.
                if (l.countHits() > HitList::maxHits || !l.info.id.isNonZero()) ++inconsistent;
                for (const ChannelHit& h : l.hits)
                    if (!h.isEmpty() && h.listeners != int32_t(h.host.ip & 0xFF) % 250) ++inconsistent;
            });
        }
    });
    // The first three threads are the writers. They are joined before stop is set, so expiry and
    // reading go on for as long as hits are stored.
    for (size_t i = 0; i < 3; ++i) threads[i].join();
    stop = true;
    for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(inconsistent.load(), 0);
    // The writers use channels 1 to 20. How many are left depends on the last expiry, so an upper
    // bound is all that can be checked.
    EXPECT_LE(table->countHitLists(), 20);
}

namespace {

// The kept totals follow every kind of change to the lists.
TEST_F(HitListTableTest, TotalsFollowEveryChange)
{
    ChannelHit busy = hitAt(0x01010101);
    busy.busy = 1;
    busy.listeners = 3;
    ASSERT_TRUE(table->storeHit(channel(1), busy));
    ASSERT_TRUE(table->storeHit(channel(2), hitAt(0x02020202)));
    HitList::Counts t = table->totalCounts();
    EXPECT_EQ(t.hits, 2);
    EXPECT_EQ(t.busy, 1);
    EXPECT_EQ(t.listeners, 3);

    // The callback changes a slot directly, without going through a method of the list, so the
    // table has to bring its totals up to date after the callback.
    table->withHitList(channelId(2), [](HitList& l) { l.hits[0].stable = 1; });
    EXPECT_EQ(table->totalCounts().stable, 1);

    // Dropping the busy host has to take its share out of each total, not just the number of hits.
    table->dropHost(channelId(1), busy.host);
    t = table->totalCounts();
    EXPECT_EQ(t.hits, 1);
    EXPECT_EQ(t.busy, 0);

    fake.advance(1000);
    // The remaining hit is 1000 s old, so expiry empties the last list and its count leaves the
    // totals too.
    table->expireHits(600, fake.getTime());
    EXPECT_EQ(table->totalCounts().hits, 0);

    ASSERT_TRUE(table->storeHit(channel(3), hitAt(0x03030303)));
    EXPECT_EQ(table->totalCounts().hits, 1);
    table->clearHitLists();
    EXPECT_EQ(table->totalCounts().hits, 0);
}

}  // namespace
