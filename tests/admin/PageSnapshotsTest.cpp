// The copies the admin pages and the XML report are made from, taken while
// another thread changes what they copy.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "admin/PageSnapshots.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "node/Node.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"

namespace {

class PageSnapshotsTest : public ::testing::Test {
protected:
    ~PageSnapshotsTest() override
    {
        // Runs while node is still alive, as members are destroyed only after this body, so each
        // slot is released before the manager goes.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) node.channels.channel(i).reset();
    }

    // Name and genre get the same text on purpose, so the equality the copy test checks already
    // holds before the writer's first round.
    ChannelInfo describe(const char* name)
    {
        ChannelInfo info;
        info.name.set(name);
        info.genre.set(name);
        info.id.generate(fake);
        return info;
    }

    FakeServices fake;
    RecordingAppHost recorder;
    // Holds on to the two objects above, so it is declared after them: they are built first and
    // destroyed last.
    Node node{fake, recorder};
};

// Name and genre are always changed together, so a copy that mixes two
// descriptions shows them apart.
TEST_F(PageSnapshotsTest, ChannelCopyIsOneWholeDescriptionWhileItsThreadRewritesIt)
{
    Channel* ch = node.channels.newChannel(describe("even"));
    ASSERT_NE(ch, nullptr);
    ch->relays = 2;
    ch->listeners = 5;
    ch->stayConnected = true;
    ch->setStatus(ChannelStatus::RECEIVE);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Ends on the flag or after 200000 rounds, whichever comes first, so the writer cannot run
        // on without limit.
        for (int round = 0; !stop && round < 200000; ++round)
            ch->updateInfo([&](ChannelInfo& info) {
                // The two texts differ in length as well as content, so a copy taken halfway
                // through a change cannot pass for either description.
                const char* text = round % 2 ? "a much longer odd description" : "even";
                info.name.set(text);
                info.genre.set(text);
                info.bitrate = round;
            });
    });
    ChannelSnapshot copy;
    for (int i = 0; i < 2000; ++i) {
        // Both checks run on every one of the 2000 copies, because a mixed copy would only turn up
        // now and then.
        ASSERT_TRUE(copy.read(*ch));
        ASSERT_STREQ(copy.info.name.text(), copy.info.genre.text());
    }
    stop = true;
    writer.join();
    // The last copy must also carry the fields set before the thread started, which the writer
    // never touches.
    EXPECT_EQ(copy.relays, 2);
    EXPECT_EQ(copy.listeners, 5);
    EXPECT_TRUE(copy.stayConnected);
    EXPECT_EQ(copy.status, ChannelStatus::RECEIVE);

    ch->reset();
    EXPECT_FALSE(copy.read(*ch)) << "a free slot has nothing to show";
}

// A list copied once the table has dropped it is reported gone, not shown empty.
TEST_F(PageSnapshotsTest, HitListCopiesTellAListThatIsGone)
{
    HitListTable& table = node.channels.hitLists();
    ChannelInfo info = describe("listed");
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(ipOf(10, 0, 0, 1), 7144);
    ASSERT_TRUE(table.storeHit(info, hit));
    // One second between the two hits gives them different times, which the newest-first check
    // below depends on.
    fake.advance(1);
    hit.host = HostAddr(ipOf(10, 0, 0, 2), 7144);
    ASSERT_TRUE(table.storeHit(info, hit));

    HitListSnapshot counts;
    HitsSnapshot hits;
    HitListIds ids;
    ids.read(table);
    ASSERT_EQ(ids.count, 1);
    // The list is looked up in the table again by its ID, so an ID read earlier may belong to a
    // list that has since gone.
    ASSERT_TRUE(counts.read(table, ids.ids[0]));
    EXPECT_EQ(counts.hits, 2);
    ASSERT_TRUE(hits.read(table, info.id));
    ASSERT_EQ(hits.count, 2);
    EXPECT_EQ(hits.hits[0].host, HostAddr(ipOf(10, 0, 0, 2), 7144)) << "newest first";

    table.clearHitLists();
    EXPECT_FALSE(counts.read(table, info.id));
    EXPECT_FALSE(hits.read(table, info.id));
    // The copy still held two hosts from the successful read. A failed read has to drop them,
    // otherwise a caller would show stale ones.
    EXPECT_EQ(hits.count, 0);
    ids.read(table);
    EXPECT_EQ(ids.count, 0);
}

}  // namespace
