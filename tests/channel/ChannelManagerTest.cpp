/*
 * Drives a ChannelManager through slot allocation, searching and relaying, housekeeping,
 * announcements and the saving of channels. A test fills slots with addChannel or hit lists with
 * addHit, calls the manager, then reads the slots, the recorded network traffic, the started
 * threads and the log. No thread body runs here: a start is only recorded, so a channel's
 * thread.func tells which worker was chosen. Time moves by fake.advance or by the manager's own
 * waits, which return at once, so limits can be checked to the exact second.
 */
#include "channel/ChannelManager.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "channel/ChannelFinder.h"
#include "channel/ChannelRelay.h"
#include "channel/ChannelFixture.h"
#include "channel/ChannelSource.h"
#include "core/BufferStream.h"
#include "settings/Settings.h"
#include "net/TcpSocket.h"
#include "servent/Servent.h"

namespace {

using ChannelManagerTest = ChannelFixture;

// ---- Slots and lookups -------------------------------------------------------------

TEST_F(ChannelManagerTest, NewChannelTakesTheFirstFreeSlotUntilAllSixteenAreUsed)
{
    ChannelInfo info = describe("Jazz");
    // Both playing fields are given non-zero values so that their clearing by newChannel shows
    // below, while the bitrate shows that the rest of the description is carried over.
    info.playStartTime = 123;
    info.playing = 1;
    info.bitrate = 96;

    Channel* first = cm->newChannel(info, "/live");
    ASSERT_EQ(first, &cm->channel(0));
    // A channel's index is its slot number plus one: slot 0 gives 1 and slot 15 gives 16. That
    // leaves 0 to mark a free slot.
    EXPECT_EQ(first->index, 1);
    EXPECT_EQ(first->getRole(), ChannelRole::ALLOCATED);
    EXPECT_EQ(first->getStatus(), ChannelStatus::WAIT);
    EXPECT_STREQ(first->mount.text(), "/live");
    EXPECT_TRUE(first->info.id == info.id);
    EXPECT_EQ(first->info.bitrate, 96);
    EXPECT_EQ(first->info.playStartTime, 0u) << "a new channel has not started playing";
    EXPECT_EQ(first->info.playing, 0);

    for (int32_t i = 1; i < ChannelManager::channelSlots; ++i) {
        Channel* ch = cm->newChannel(describe("more"));
        ASSERT_EQ(ch, &cm->channel(i));
        EXPECT_EQ(ch->index, i + 1);
        EXPECT_TRUE(ch->mount.isEmpty());
    }
    EXPECT_EQ(cm->countChannels(), 16);
    EXPECT_EQ(cm->newChannel(describe("seventeenth")), nullptr);

    // Freeing a slot in the middle of a full table shows that allocation searches for a hole
    // instead of counting upwards. The index follows the slot, so slot 5 gives 6 again.
    cm->channel(5).reset();
    Channel* reused = cm->newChannel(describe("again"));
    ASSERT_EQ(reused, &cm->channel(5));
    EXPECT_EQ(reused->index, 6);
}

TEST_F(ChannelManagerTest, LookupsSkipFreeSlots)
{
    Channel& a = addChannel("Jazz FM");
    Channel& b = addChannel("Rock FM");
    Channel& c = addChannel("Jazz Lounge");
    // Copied before the reset, because the lookup below needs the identifier that the channel had
    // while it was in use.
    UniqueId gone = b.info.id;
    b.reset();

    EXPECT_EQ(cm->channelById(a.info.id), &a);
    EXPECT_EQ(cm->channelById(gone), nullptr);
    EXPECT_EQ(cm->channelByIndex(3), &c);
    EXPECT_EQ(cm->channelByIndex(2), nullptr);
    EXPECT_EQ(cm->channelByIndex(0), nullptr) << "free slots carry index 0";

    // A lower-case part of a name is enough to match: "jazz" finds both "Jazz FM" and "Jazz
    // Lounge", and the results come in slot order with the freed slot between them passed over.
    ChannelInfo jazz;
    jazz.name.set("jazz", StringKind::Plain);
    std::array<Channel*, 4> out{};
    EXPECT_EQ(cm->matchChannels(jazz, out.data(), 4), 2);
    EXPECT_EQ(out[0], &a);
    EXPECT_EQ(out[1], &c);
    EXPECT_EQ(cm->matchChannels(jazz, out.data(), 1), 1) << "at most the capacity";
    EXPECT_EQ(cm->lookupChannel(jazz), &a);

    ChannelInfo rock;
    rock.name.set("rock", StringKind::Plain);
    // "Rock FM" was the one match and its slot has been reset, so a freed channel can't be found
    // by its old name either.
    EXPECT_EQ(cm->lookupChannel(rock), nullptr);
    EXPECT_EQ(cm->matchChannels(ChannelInfo(), out.data(), 4), 2) << "an empty query matches every channel";
}

TEST_F(ChannelManagerTest, ChannelAwaitingPushIsTheOneWithoutItsConnection)
{
    Channel& a = addChannel("A");
    Channel& b = addChannel("B");
    // Two channels wait under the same index on purpose. The lookup gives the first that still
    // lacks a connection, so once a has stored its socket the same index leads to b, and two
    // connections arriving for one index would each reach a different channel.
    a.pushWaitIndex = 5;
    b.pushWaitIndex = 5;
    EXPECT_EQ(cm->channelAwaitingPush(5), &a);
    std::unique_ptr<Socket> giv = std::make_unique<TcpSocket>();
    ASSERT_TRUE(a.storePushSocket(giv));
    EXPECT_EQ(cm->channelAwaitingPush(5), &b);
    EXPECT_EQ(cm->channelAwaitingPush(6), nullptr);
    EXPECT_EQ(cm->channelAwaitingPush(0), nullptr) << "0 means no push is awaited";
}

TEST_F(ChannelManagerTest, NewRelayChannelStartsTheSearchForHosts)
{
    Channel* ch = cm->newRelayChannel(describe("Relay"), true);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->stayConnected);
    EXPECT_EQ(ch->getRole(), ChannelRole::RELAY);
    // Without known hosts the channel begins with the finder.
    // FindOrRelayStartsARelayWhenHitsArrive shows the other case, where a hit is already at hand
    // and ChannelRelay is started directly.
    EXPECT_EQ(ch->thread.func, &ChannelFinder::threadMain);

    // The loop starts at 1 because the relay channel already holds slot 0, so fifteen fillers
    // complete the sixteen.
    for (int32_t i = 1; i < ChannelManager::channelSlots; ++i) addChannel("filler");
    EXPECT_EQ(cm->newRelayChannel(describe("no room"), false), nullptr);
}

// ---- findOrRelay -----------------------------------------------------------------

TEST_F(ChannelManagerTest, FindOrRelayReturnsTheChannelAlreadyRelayed)
{
    Channel& existing = addChannel("Jazz FM", ChannelStatus::RECEIVE);
    addHit(existing.info);
    ChannelInfo query;
    query.id = existing.info.id;
    uint32_t start = fake.getTime();

    EXPECT_EQ(cm->findOrRelay(query), &existing);
    EXPECT_EQ(cm->countChannels(), 1) << "no second channel";
    // An existing channel is a complete answer: no thread is started, no query is sent and the
    // clock has not moved, so the caller did not wait.
    EXPECT_TRUE(fake.started.empty());
    EXPECT_TRUE(net.queries.empty());
    EXPECT_EQ(fake.getTime(), start);
    EXPECT_TRUE(logged("Search results: 1"));
}

TEST_F(ChannelManagerTest, FindOrRelayWithoutHitsQueriesThreeTimesAndGivesUpAfterThreeMinutes)
{
    ChannelInfo query = describe("Nowhere FM");
    char idText[UniqueId::textCapacity];
    query.id.toText(idText, sizeof idText);
    uint32_t start = fake.getTime();

    // This call waits inside the manager, and the fixture turns each wait into a step of the fake
    // clock, so three minutes pass without real delay.
    EXPECT_EQ(cm->findOrRelay(query), nullptr);

    ASSERT_EQ(net.queries.size(), 3u);
    // Queries go out at 0, 60 and 120 seconds, and the search ends at 180, so the last query is
    // given the same minute for answers as the others.
    EXPECT_EQ(net.queries[0].time, start);
    EXPECT_EQ(net.queries[1].time, start + 60);
    EXPECT_EQ(net.queries[2].time, start + 120);
    EXPECT_TRUE(net.queries[2].info.id == query.id);
    EXPECT_EQ(fake.getTime(), start + 180);
    EXPECT_TRUE(logged(std::string("Searching for: Nowhere FM ") + idText));
    EXPECT_TRUE(logged("Search results: 0"));
    // A failed search must not leave a slot taken.
    EXPECT_EQ(cm->countChannels(), 0);
}

TEST_F(ChannelManagerTest, FindOrRelayStartsARelayWhenHitsArrive)
{
    ChannelInfo announced = describe("Jazz FM");
    announced.bitrate = 128;
    ChannelInfo query;
    query.name.set("jazz", StringKind::Plain);
    // The callback runs inside sendChannelQuery, after the recorder has let go of its lock, so the
    // hit arrives in the middle of the search. The first query is at 0 seconds and the second at
    // 60, hence the expected finish at start + 60.
    net.onQuery = [&](size_t count) {
        if (count == 2) addHit(announced);
    };
    uint32_t start = fake.getTime();

    Channel* ch = cm->findOrRelay(query);

    ASSERT_EQ(ch, &cm->channel(0));
    // Found the moment the hit is stored, not at the next look a second later.
    EXPECT_EQ(fake.getTime(), start + 60);
    // The query carried nothing but a name, so the identifier and the bitrate must have come from
    // the announced description that was stored with the hit.
    EXPECT_TRUE(ch->info.id == announced.id);
    EXPECT_EQ(ch->info.bitrate, 128);
    EXPECT_EQ(ch->getRole(), ChannelRole::RELAY);
    EXPECT_EQ(ch->thread.func, &ChannelRelay::threadMain);
    EXPECT_FALSE(ch->stayConnected);
    EXPECT_TRUE(logged("Search results: 1"));
}

TEST_F(ChannelManagerTest, FindOrRelayGivesNothingWithoutAFreeSlot)
{
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) addChannel("filler");
    ChannelInfo wanted = describe("Wanted");
    // The hit is stored beforehand so that the missing slot is the one thing standing in the way
    // of a relay.
    addHit(wanted);
    ChannelInfo query;
    query.id = wanted.id;
    EXPECT_EQ(cm->findOrRelay(query), nullptr);
    EXPECT_FALSE(logged("Search results: 1"));
    EXPECT_TRUE(fake.started.empty());
}

TEST_F(ChannelManagerTest, RemoteAskersLeaveTheLastSlotsToLocalBroadcastsAndListeners)
{
    // Filling exactly this many slots leaves only the reserve free, so the next request is the
    // first one for which the kind of asker matters.
    const int32_t open = ChannelManager::channelSlots - ChannelManager::localReserve;
    for (int32_t i = 0; i < open; ++i) addChannel("filler");
    ChannelInfo wanted = describe("Wanted");
    addHit(wanted);
    ChannelInfo query;
    query.id = wanted.id;

    EXPECT_EQ(cm->findOrRelay(query, {}, ChannelManager::Asker::remote), nullptr);
    // The refusal must come before a slot is taken, so the count is unchanged.
    EXPECT_EQ(cm->countChannels(), open);
    EXPECT_TRUE(logged("Relay of Wanted refused: the last channels are kept for local use"));

    // A local listener's request may take a reserved slot, and so may every
    // local broadcast, up to the last slot.
    Channel* relayed = cm->findOrRelay(query, {}, ChannelManager::Asker::local);
    ASSERT_NE(relayed, nullptr);
    EXPECT_EQ(relayed->getRole(), ChannelRole::RELAY);
    // The channel it relays now is found by anyone, taking no new slot.
    EXPECT_EQ(cm->findOrRelay(query, {}, ChannelManager::Asker::remote), relayed);
    // The local relay took the first reserved slot, number open, so the broadcasts start at open +
    // 1 and fill the table to its end.
    for (int32_t i = open + 1; i < ChannelManager::channelSlots; ++i)
        EXPECT_NE(cm->newChannel(describe("encoder"), "/live"), nullptr) << i;
    EXPECT_EQ(cm->newChannel(describe("one too many"), "/live"), nullptr);
}

// ---- Housekeeping ------------------------------------------------------------------

TEST_F(ChannelManagerTest, IdleRulesStopTheChannelIdleLongest)
{
    // With autoIDLEkill off, eight idle channels are left alone, and a ninth costs only the one
    // idle longest. With it on, all idle channels are stopped, whether there are three or nine.
    struct Case {
        int idle;
        bool autoIDLEkill;
        int expectStopped;  // -1: only the one idle longest, else how many
    } cases[] = {{8, false, 0}, {9, false, -1}, {3, true, 3}, {9, true, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.idle << " idle, autoIDLEkill " << c.autoIDLEkill);
        servents.autoIDLEkill = c.autoIDLEkill;
        // Turns announcements off, so that a housekeeping pass does nothing here but apply the
        // idle rules.
        servents.relayBroadcast = 0;
        Channel& busy = addChannel("playing", ChannelStatus::RECEIVE);
        // The flag is set by hand because no thread was started. Housekeeping clears it on a
        // channel it stops, which is how the loop below recognises one.
        busy.thread.active = true;
        // The oldest channel sits in the middle: with nine idle channels it is number 4, idle
        // since 100, while the others have times from 200 to 208. Picking simply the first or the
        // last slot would therefore fail.
        const int longest = c.idle / 2;
        for (int i = 0; i < c.idle; ++i) {
            Channel& ch = addChannel("idle", ChannelStatus::IDLE);
            ch.idleSince = i == longest ? 100u : 200u + uint32_t(i);
            ch.thread.active = true;
        }

        cm->housekeeping();

        int stopped = 0;
        for (int i = 0; i < c.idle; ++i) {
            // The playing channel was added first and holds slot 0, so idle channel i is in slot i
            // + 1.
            const Channel& ch = cm->channel(i + 1);
            bool wasStopped = !ch.thread.active;
            stopped += wasStopped ? 1 : 0;
            if (c.expectStopped == -1) {
                EXPECT_EQ(wasStopped, i == longest) << "idle channel " << i;
            }
            if (wasStopped) {
                EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
            }
        }
        EXPECT_EQ(stopped, c.expectStopped == -1 ? 1 : c.expectStopped);
        EXPECT_TRUE(busy.thread.active) << "a playing channel is never stopped";
        // The cases share one manager. Without emptying the table the slot numbers above would be
        // wrong, and the sixteen slots would run out, as one case alone uses up to ten.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) cm->channel(i).reset();
    }
}

TEST_F(ChannelManagerTest, AutoQueryGoesOutOnlyAfterMoreThanItsInterval)
{
    servents.relayBroadcast = 0;
    cm->autoQuery = 600;
    // Starts the interval at the present moment; the steps below then fall at exactly 600 and 601
    // seconds after it.
    cm->lastAutoQueryTime = fake.getTime();

    fake.advance(600);
    cm->housekeeping();
    EXPECT_TRUE(net.queries.empty()) << "not at exactly 600 seconds";

    fake.advance(1);
    cm->housekeeping();
    ASSERT_EQ(net.queries.size(), 1u);
    EXPECT_EQ(cm->lastAutoQueryTime, fake.getTime());
    const ChannelInfo& asked = net.queries[0].info;
    EXPECT_FALSE(asked.id.isNonZero());
    EXPECT_TRUE(asked.name.isEmpty()) << "an empty description asks for every channel";

    // The clock has not moved since the query was sent, and lastAutoQueryTime was set at that
    // moment, so a second pass in the same second must stay silent.
    cm->housekeeping();
    EXPECT_EQ(net.queries.size(), 1u);

    cm->autoQuery = 0;
    fake.advance(100000);
    cm->housekeeping();
    EXPECT_EQ(net.queries.size(), 1u) << "0 switches automatic queries off";
}

TEST_F(ChannelManagerTest, HousekeepingAnnouncesEveryRelayBroadcastSeconds)
{
    servents.relayBroadcast = 30;
    addChannel("Jazz", ChannelStatus::BROADCAST);

    cm->housekeeping();
    EXPECT_EQ(net.hits.size(), 1u) << "the first pass announces";
    // The comparison is strict, as for automatic queries: with an interval of 30 the pass at 30
    // seconds sends nothing and the pass at 31 sends the second announcement.
    fake.advance(30);
    cm->housekeeping();
    EXPECT_EQ(net.hits.size(), 1u) << "not at exactly the interval";
    fake.advance(1);
    cm->housekeeping();
    EXPECT_EQ(net.hits.size(), 2u);
    EXPECT_EQ(net.hits[1].to, nullptr) << "announced to every servent";
}

TEST_F(ChannelManagerTest, HousekeepingExpiresHitsAfterDeadHitAge)
{
    servents.relayBroadcast = 0;
    cm->deadHitAge = 100;
    Channel& relayed = addChannel("Relayed", ChannelStatus::RECEIVE);
    addHit(relayed.info);
    // Being marked as used keeps a list through beginSearch, as
    // NewSearchClearsTheHitListsNoRelayUses shows, but it gives no protection against age. With a
    // limit of 100 the list survives at 100 seconds and is gone at 101.
    cm->hitLists().markHitListUsed(relayed.info.id, true);

    fake.advance(100);
    cm->housekeeping();
    EXPECT_EQ(cm->hitLists().countHitLists(), 1);
    fake.advance(1);
    cm->housekeeping();
    EXPECT_EQ(cm->hitLists().countHitLists(), 0) << "gone even while a relay uses it";
}

// ---- Announcements -----------------------------------------------------------------

TEST_F(ChannelManagerTest, AnnouncedTtlGrowsWithUptimeWithinTheBounds)
{
    servents.relayBroadcast = 120;
    // These values decide what the announcement says of this node: no firewall gives firewalled
    // false, streams already served give stable true, and with forceIP cleared the host address is
    // taken from ownIP.
    state.firewallState = NodeSettings::firewallOff;
    state.streamsServed = 3;
    servents.forceIP.clear();
    state.ownIP = 0xC0A80105u;
    const uint32_t now = fake.getTime();
    struct Case {
        ChannelStatus status;
        uint32_t uptime;
        int32_t ttl;  // 0: not announced
    } cases[] = {
        {ChannelStatus::RECEIVE, 0, 2},       // raised to the lowest
        {ChannelStatus::BROADCAST, 600, 5},   // 600 / 120
        {ChannelStatus::RECEIVE, 719, 5},     // integer division
        {ChannelStatus::BROADCAST, 100000, 6},  // lowered to the highest
        {ChannelStatus::IDLE, 5000, 0},
        {ChannelStatus::CONNECT, 5000, 0},
    };
    // Uptime is set by moving playStartTime back from the present. Divided by relayBroadcast it
    // gives the TTL before the bounds: 719 / 120 is 5, and 100000 / 120 is 833, which the upper
    // bound lowers to 6.
    for (const Case& c : cases) {
        Channel& ch = addChannel("ch", c.status);
        ch.info.playStartTime = now - c.uptime;
    }
    Servent target;
    // The recorder returns this number from each send, and the manager writes it to the log as the
    // number of servents reached.
    net.reach = 4;

    cm->announceChannels(&target, 2, 6);

    ASSERT_EQ(net.hits.size(), 4u);
    // Hit i can be compared with case i because the four announced cases stand first in the table
    // and slots are filled in that order. A case that isn't announced has to be added after them.
    for (size_t i = 0; i < net.hits.size(); ++i) {
        EXPECT_EQ(net.hits[i].channelIndex, int32_t(i) + 1);
        EXPECT_EQ(net.hits[i].hit.ttl, cases[i].ttl) << "uptime " << cases[i].uptime;
        EXPECT_EQ(net.hits[i].to, &target);
        EXPECT_EQ(net.hits[i].hit.host, HostAddr(0xC0A80105u, 7144));
        EXPECT_FALSE(net.hits[i].hit.firewalled);
        EXPECT_TRUE(net.hits[i].hit.stable);
    }
    EXPECT_TRUE(logged("Sent ch.2 to 4 servents, TTL 5"));
    EXPECT_TRUE(logged("Sent ch.4 to 4 servents, TTL 6"));
}

TEST_F(ChannelManagerTest, AnnouncementFlagsFollowTheNodeState)
{
    servents.relayBroadcast = 10;
    addChannel("Jazz", ChannelStatus::BROADCAST);
    state.firewallState = NodeSettings::firewallUnknown;
    state.streamsServed = 0;
    cm->announceChannels(nullptr, 1, 7);
    ASSERT_EQ(net.hits.size(), 1u);
    EXPECT_TRUE(net.hits[0].hit.firewalled) << "unknown counts as firewalled";
    EXPECT_FALSE(net.hits[0].hit.stable);

    // relayBroadcast is what uptime is divided by for the TTL, so zero can't go through that
    // calculation; it means that nothing is announced.
    servents.relayBroadcast = 0;
    cm->announceChannels(nullptr, 1, 7);
    EXPECT_EQ(net.hits.size(), 1u) << "relayBroadcast 0 announces nothing";
}

// ---- Broadcast message, hits and searches ------------------------------------------

TEST_F(ChannelManagerTest, BroadcastMessageGoesToBroadcastingChannelsOnly)
{
    Channel& first = addChannel("Mine", ChannelStatus::BROADCAST);
    Channel& relayed = addChannel("Relayed", ChannelStatus::RECEIVE);
    Channel& idle = addChannel("Idle", ChannelStatus::IDLE);
    Channel& second = addChannel("Also mine", ChannelStatus::BROADCAST);
    // Gives the relayed channel a comment of its own, so that overwriting it would show. That text
    // belongs to the channel's source, not to this node.
    relayed.info.comment.set("their message", StringKind::Plain);

    cm->setBroadcastMsg("Hello from here");

    EXPECT_STREQ(cm->broadcastMsg.get().text(), "Hello from here");
    for (Channel* ch : {&first, &second}) {
        EXPECT_STREQ(ch->info.comment.text(), "Hello from here");
        // One packet is queued for each broadcasting channel, so the next number is 1 and the
        // packet itself is number 0.
        ASSERT_EQ(ch->packets.nextNumber(), 1u);
        ChanPacket meta;
        ch->packets.receivePacket(0, meta);
        EXPECT_EQ(meta.type, ChanPacket::typeMeta);
        // The text is built from the packet's length, since packet data is not assumed to end in a
        // zero byte.
        std::string text(reinterpret_cast<const char*>(meta.data), meta.len);
        EXPECT_NE(text.find("comment=\"Hello"), std::string::npos) << text;
    }
    EXPECT_STREQ(relayed.info.comment.text(), "their message");
    EXPECT_TRUE(idle.info.comment.isEmpty());
    EXPECT_EQ(relayed.packets.nextNumber(), 0u);
    EXPECT_EQ(idle.packets.nextNumber(), 0u);
}

TEST_F(ChannelManagerTest, StoredHitsUpdateLocalRelaysButNotOwnBroadcasts)
{
    Channel& relay = addChannel("Relay", ChannelStatus::RECEIVE);
    Channel& mine = addChannel("Mine", ChannelStatus::BROADCAST);
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(0x0A000002u, 7144);

    for (Channel* ch : {&relay, &mine}) {
        // Starting from a copy of the channel's description keeps the identifier, so the manager
        // ties the hit to that channel and the genre is the only difference it can take over.
        ChannelInfo announced = ch->info;
        announced.genre.set("announced", StringKind::Plain);
        ASSERT_TRUE(cm->storeHit(announced, hit));
    }
    EXPECT_STREQ(relay.info.genre.text(), "announced");
    EXPECT_TRUE(mine.info.genre.isEmpty());
    // The hit on this node's own broadcast is still stored; only the channel's description is
    // protected from it.
    EXPECT_EQ(cm->hitLists().countHitLists(), 2);
    EXPECT_EQ(cm->lastSearchHitTime, 0u) << "no search is active";

    // From here on a search is active, so a stored hit stamps lastSearchHitTime. The clock is
    // moved by 7 seconds first, so the stamp must be the time of the hit and not of the start of
    // the search.
    cm->beginSearch(ChannelInfo());
    fake.advance(7);
    ChannelInfo other = describe("Other");
    ASSERT_TRUE(cm->storeHit(other, hit));
    EXPECT_EQ(cm->lastSearchHitTime, fake.getTime());
}

TEST_F(ChannelManagerTest, NewSearchClearsTheHitListsNoRelayUses)
{
    ChannelInfo used = describe("Used");
    ChannelInfo unused = describe("Unused");
    addHit(used);
    addHit(unused);
    cm->hitLists().markHitListUsed(used.id, true);
    // A leftover non-zero time makes the reset by beginSearch visible; 66 does the same for
    // endSearch further down.
    cm->lastSearchHitTime = 55;
    ChannelInfo query;
    query.genre.set("jazz", StringKind::Plain);

    cm->beginSearch(query);
    EXPECT_TRUE(cm->searching);
    EXPECT_EQ(cm->lastSearchHitTime, 0u);
    EXPECT_STREQ(cm->searchQuery.genre.text(), "jazz");
    EXPECT_TRUE(cm->hitLists().hitListById(used.id));
    EXPECT_FALSE(cm->hitLists().hitListById(unused.id));

    cm->lastSearchHitTime = 66;
    cm->endSearch();
    EXPECT_FALSE(cm->searching);
    EXPECT_EQ(cm->lastSearchHitTime, 0u);
}

TEST_F(ChannelManagerTest, CountsAndInputRate)
{
    Channel& relayed = addChannel("relayed", ChannelStatus::RECEIVE);
    Channel& listened = addChannel("listened", ChannelStatus::BROADCAST);
    Channel& idle = addChannel("idle", ChannelStatus::IDLE);
    Channel& connecting = addChannel("connecting", ChannelStatus::CONNECT);
    // The counts are of channels, not of connections: two relays on this one channel still make
    // countRelayedChannels give 1.
    relayed.relays = 2;
    listened.listeners = 1;
    idle.relays = 1;  // not playing, so not counted
    idle.listeners = 1;
    BufferStream a, b, c;
    a.bytesInPerSec = 1000;
    b.bytesInPerSec = 300;
    c.bytesInPerSec = 50000;
    relayed.setInput(&a);
    listened.setInput(&b);
    connecting.setInput(&c);  // not playing yet

    EXPECT_EQ(cm->countChannels(), 4);
    EXPECT_EQ(cm->countRelayedChannels(), 1);
    EXPECT_EQ(cm->countListenedChannels(), 1);
    EXPECT_EQ(cm->countIdleChannels(), 1);
    // The sum is 1000 + 300 from the two playing channels. The 50000 of the connecting one is left
    // out, although its input is already set.
    EXPECT_EQ(cm->totalInputRate(), 1300u);
}

// ---- The settings file's channels ----------------------------------------------------

TEST_F(ChannelManagerTest, SavedChannelsAreKeptRelaysAndUrlBroadcasts)
{
    Channel& kept = addChannel("Kept relay");
    kept.info.genre.set("jazz", StringKind::Plain);
    kept.info.url.set("http://jazz.example.invalid/", StringKind::Plain);
    kept.info.bitrate = 64;
    kept.info.contentType = ContentType::OGG;
    // A relay is saved only when it is also meant to stay connected. The passing relay below
    // differs from this one in that flag and is dropped.
    kept.stayConnected = true;
    ASSERT_TRUE(kept.startRelaying());
    Channel& passing = addChannel("Passing relay");
    ASSERT_TRUE(passing.startRelaying());
    Channel& fetched = addChannel("Fetched");
    ASSERT_TRUE(fetched.startFromUrl("http://stream.example.invalid:8000/live"));
    Channel& encoder = addChannel("Encoder");
    // This broadcast lives on a socket that an encoder opened, and there is no URL from which it
    // could be fetched again, so it isn't saved.
    ASSERT_TRUE(encoder.startFromEncoder(std::make_unique<TcpSocket>(), SourceType::SHOUTCAST));
    // The flag alone is not enough: this channel was never started, so it has no role that could
    // be restored.
    addChannel("Allocated").stayConnected = true;

    std::array<SavedChannel, ChannelManager::channelSlots> saved;
    // Saved entries are packed from the front: the channels in slots 0 and 2 become entries 0 and
    // 1, and the return value tells how many entries are filled.
    ASSERT_EQ(cm->savedChannels(saved), 2);
    EXPECT_STREQ(saved[0].name.text(), "Kept relay");
    EXPECT_STREQ(saved[0].genre.text(), "jazz");
    EXPECT_STREQ(saved[0].contactURL.text(), "http://jazz.example.invalid/");
    EXPECT_TRUE(saved[0].sourceURL.isEmpty());
    EXPECT_TRUE(saved[0].id == kept.info.id);
    // Kept by the names the settings file writes.
    EXPECT_STREQ(saved[0].sourceProtocol.text(), "VELMORAY");
    // The saved names must also be readable by the functions that turn text back into values, or a
    // restored channel would lose its protocol or content type.
    EXPECT_EQ(getProtocolFromName(saved[0].sourceProtocol.text()), SourceProtocol::VELMORAY);
    EXPECT_STREQ(saved[0].contentType.text(), "OGG");
    EXPECT_EQ(getTypeFromName(saved[0].contentType.text()), ContentType::OGG);
    EXPECT_EQ(saved[0].bitrate, 64);
    EXPECT_TRUE(saved[0].stayConnected);
    EXPECT_STREQ(saved[1].name.text(), "Fetched");
    EXPECT_STREQ(saved[1].sourceURL.text(), "http://stream.example.invalid:8000/live");
}

TEST_F(ChannelManagerTest, SettingsFileRestoresTheSavedChannels)
{
    Channel& kept = addChannel("Kept relay");
    kept.stayConnected = true;
    ASSERT_TRUE(kept.startRelaying());
    Channel& fetched = addChannel("Fetched");
    fetched.info.contentType = ContentType::MP3;
    ASSERT_TRUE(fetched.startFromUrl("http://stream.example.invalid:8000/live"));
    char dir[] = "/tmp/velmoray-channels-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why dir is a writable array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/velmoray.ini";
    // As the node saves and restores them: the manager lists its channels worth
    // saving, the file keeps them, and a fresh manager re-creates what was read.
    SavedChannels saved;
    saved.count = cm->savedChannels(saved.list);
    ASSERT_TRUE(saveSettings(path.c_str(), servents, *cm, state, saved, OutgoingPeers{}));

    ChannelManager restored(fake, servents, state, recorder);
    restored.setNetwork(&net);
    // Starting the two original channels has already recorded two threads. Clearing them lets the
    // count at the end cover the restored channels alone.
    fake.started.clear();
    SavedChannels restore;
    ASSERT_TRUE(loadSettings(path.c_str(), servents, restored, state.hostCache, restore));
    // Removed as soon as the file has been read, ahead of the next ASSERT, which would leave the
    // test early on failure and keep the directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(restore.count, 2);
    // Restoring in list order puts the relay in slot 0 and the fetched channel in slot 1, which
    // the checks below rely on.
    for (int32_t i = 0; i < restore.count; ++i) restored.restoreChannel(restore.list[size_t(i)]);

    EXPECT_EQ(restored.countChannels(), 2);
    const Channel& relay = restored.channel(0);
    EXPECT_STREQ(relay.info.name.text(), "Kept relay");
    EXPECT_TRUE(relay.info.id == kept.info.id);
    EXPECT_TRUE(relay.stayConnected);
    EXPECT_EQ(relay.getRole(), ChannelRole::RELAY);
    EXPECT_EQ(relay.thread.func, &ChannelFinder::threadMain) << "a relay looks for its hosts again";
    const Channel& source = restored.channel(1);
    EXPECT_STREQ(source.info.name.text(), "Fetched");
    EXPECT_EQ(source.info.contentType, ContentType::MP3);
    EXPECT_STREQ(source.sourceURL.text(), "http://stream.example.invalid:8000/live");
    EXPECT_EQ(source.getRole(), ChannelRole::BROADCAST);
    EXPECT_EQ(source.thread.func, &ChannelSource::threadMain);
    EXPECT_EQ(fake.started.size(), 2u);

    // The fixture's destructor frees only the slots of its own manager. This second manager also
    // holds channels whose recorded threads never ran, so they must be reset before it goes out of
    // scope.
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) restored.channel(i).reset();
}

}  // namespace
