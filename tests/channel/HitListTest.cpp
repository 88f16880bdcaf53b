/*
 * Exercises one hit list on its own: which slot a hit lands in, when it expires, what the counters
 * and XML elements show, and which host is chosen for a listener or relay. Each test starts with
 * an empty list and passes the fake clock's time into the calls, so ages are exact to the second.
 * A slot with an empty host counts as free, and dropping and expiry both work by emptying slots.
 * Slot order matters, since it decides where a new hit goes, the order of the XML hosts and which
 * of two equal candidates wins.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "channel/ChannelManager.h"
#include "channel/HitList.h"
#include "formats/XmlNode.h"
#include "settings/ChannelSettings.h"
#include "support/FakeServices.h"

namespace {

constexpr uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

ChannelHit hitAt(uint32_t address, uint16_t port = 7144)
{
    ChannelHit h;
    h.host = HostAddr(address, port);
    return h;
}

class HitListTest : public ::testing::Test {
protected:
    FakeServices fake;
    ChannelSettings settings{fake};
    std::unique_ptr<HitList> list = std::make_unique<HitList>();
};

}  // namespace

TEST_F(HitListTest, StoringReplacesTheSameHostAndDropsThe201st)
{
    for (uint32_t i = 0; i < 200; ++i) ASSERT_NE(list->storeHit(hitAt(ip(10, 0, 0, 1) + i), fake.getTime()), nullptr);
    EXPECT_EQ(list->storeHit(hitAt(ip(11, 0, 0, 1)), fake.getTime()), nullptr);
    EXPECT_EQ(list->countHits(), 200);

    fake.advance(50);
    ChannelHit again = hitAt(ip(10, 0, 0, 5));
    again.listeners = 7;
    // The list is full, but a known host overwrites its own slot and needs no free one. Its new
    // time also becomes the list's last stored time.
    ChannelHit* slot = list->storeHit(again, fake.getTime());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot, &list->hits[4]);
    EXPECT_EQ(slot->listeners, 7);
    EXPECT_EQ(slot->time, fake.getTime());
    EXPECT_EQ(list->lastStoredTime, fake.getTime());
    EXPECT_EQ(list->countHits(), 200);

    // Same address on another port is another host.
    EXPECT_EQ(list->storeHit(hitAt(ip(10, 0, 0, 5), 8000), fake.getTime()), nullptr);
}

TEST_F(HitListTest, FreedSlotIsReusedAndDropHostMatchesAddressAndPort)
{
    list->storeHit(hitAt(ip(1, 2, 3, 4), 7144), fake.getTime());
    list->storeHit(hitAt(ip(1, 2, 3, 4), 7145), fake.getTime());
    list->storeHit(hitAt(ip(5, 6, 7, 8)), fake.getTime());
    // Both hosts share the address, so dropping by address alone would leave a count of 1.
    list->dropHost(HostAddr(ip(1, 2, 3, 4), 7144));
    EXPECT_EQ(list->countHits(), 2);
    EXPECT_TRUE(list->hits[0].isEmpty());
    // The new hit goes into the emptied slot 0, not behind the two hits still held.
    EXPECT_EQ(list->storeHit(hitAt(ip(9, 9, 9, 9)), fake.getTime()), &list->hits[0]);
}

// The list's expireHits returns the hits still held, here 2, then 1, then 0. The table's method of
// the same name counts removed lists.
TEST_F(HitListTest, ExpireEmptiesOnlyHitsOlderThanTheAge)
{
    list->storeHit(hitAt(ip(1, 1, 1, 1)), fake.getTime());
    fake.advance(500);
    list->storeHit(hitAt(ip(2, 2, 2, 2)), fake.getTime());
    fake.advance(100);
    EXPECT_EQ(list->expireHits(600, fake.getTime()), 2);  // exactly 600 s old stays
    fake.advance(1);
    EXPECT_EQ(list->expireHits(600, fake.getTime()), 1);
    EXPECT_TRUE(list->hits[0].isEmpty());
    EXPECT_FALSE(list->hits[1].isEmpty());
    fake.advance(600);
    // The second hit was stored 100 s before the first check, so it is now 100 + 1 + 600 = 701 s
    // old.
    EXPECT_EQ(list->expireHits(600, fake.getTime()), 0);
}

TEST_F(HitListTest, CountersOfAnEmptyList)
{
    EXPECT_EQ(list->countHits(), 0);
    // The search for the smallest hop count starts at 10000, so that value stands for no hits at
    // all. Test the number of hits before reading it as a distance.
    EXPECT_EQ(list->closestHops(), 10000u);
    EXPECT_EQ(list->furthestHops(), 0u);
    EXPECT_EQ(list->newestHitTime(), 0u);
    EXPECT_FALSE(list->isAvailable());
    std::unique_ptr<XmlNode> e = list->makeElement(fake.getTime());
    EXPECT_STREQ(e->getName(), "hits");
    EXPECT_EQ(e->getAttrInt("closest"), 10000);
    EXPECT_EQ(e->getAttrInt("furthest"), 0);
    // This attribute is an age, the current time less the newest hit's time. With no hits that
    // time is 0, so the age comes out as the current time itself.
    EXPECT_EQ(e->getAttrInt("newest"), int32_t(fake.getTime()));
    EXPECT_EQ(e->child(), nullptr);
}

TEST_F(HitListTest, CountersAndElementOverTheSlotsInUse)
{
    ChannelHit a = hitAt(ip(1, 0, 0, 1));
    a.listeners = 3;
    a.hops = 4;
    a.busy = 1;
    a.stable = 1;
    ChannelHit b = hitAt(ip(1, 0, 0, 2));
    b.listeners = 5;
    b.hops = 2;
    b.firewalled = 1;
    b.setAgent("Velmoray/0.119-with-a-long-tail");
    ChannelHit c = hitAt(ip(1, 0, 0, 3));
    c.hops = 7;
    c.busy = 1;
    list->storeHit(a, fake.getTime());
    list->storeHit(b, fake.getTime());
    list->storeHit(c, fake.getTime());
    // This host had the largest hop count and was busy. Both must leave the counters, so the
    // furthest is 4 and the busy count is 1 below.
    list->dropHost(c.host);
    fake.advance(30);
    // Takes the slot just freed, and has no listeners, so the sum stays at 3 + 5 = 8.
    list->storeHit(hitAt(ip(1, 0, 0, 4)), fake.getTime());  // hops 0, newest

    EXPECT_EQ(list->countHits(), 3);
    EXPECT_EQ(list->countListeners(), 8);
    EXPECT_EQ(list->countBusy(), 1);
    EXPECT_EQ(list->countStable(), 1);
    EXPECT_EQ(list->countFirewalled(), 1);
    EXPECT_EQ(list->closestHops(), 0u);
    EXPECT_EQ(list->furthestHops(), 4u);
    EXPECT_EQ(list->newestHitTime(), fake.getTime());
    EXPECT_TRUE(list->isAvailable());

    fake.advance(12);
    std::unique_ptr<XmlNode> e = list->makeElement(fake.getTime());
    const char* names[] = {"listeners", "hosts", "busy", "stable", "firewalled", "closest", "furthest", "newest"};
    // The last value is an age in seconds: the newest hit was stored 12 s before the element is
    // made.
    const char* values[] = {"8", "3", "1", "1", "1", "0", "4", "12"};
    ASSERT_EQ(e->attrCount(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(e->attrName(i), names[i]);
        EXPECT_STREQ(e->attrValue(i), values[i]) << names[i];
    }
    // One host per slot in use, in slot order (the slot of the dropped host now holds 1.0.0.4).
    std::string order;
    for (XmlNode* h = e->child(); h; h = h->sibling()) order += std::string(h->getAttr("ip")) + " ";
    EXPECT_EQ(order, "1.0.0.1:7144 1.0.0.2:7144 1.0.0.4:7144 ");

    XmlNode* second = e->child()->sibling();
    const char* hostNames[] = {"ip", "hops", "listeners", "uptime", "skips", "push", "busy", "stable", "agent", "update"};
    ASSERT_EQ(second->attrCount(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(second->attrName(i), hostNames[i]);
    // The push attribute comes from the firewalled flag, which was set for this host.
    EXPECT_EQ(second->getAttrInt("push"), 1);
    // This host was stored before both advances, 30 + 12 seconds ago.
    EXPECT_EQ(second->getAttrInt("update"), 42);
    // Agent cut to 15 characters and escaped.
    EXPECT_STREQ(second->getAttr("agent"), "Velmoray&#x2F;0&#x2E;119&#x2D;");
}

TEST_F(HitListTest, HostileAgentTextStaysInsideItsAttribute)
{
    ChannelHit h = hitAt(ip(1, 2, 3, 4));
    // Left as it is, the first quote would end the attribute and the rest would be read as markup.
    // The element must still have its ten attributes and no raw quote in the text.
    h.setAgent("\"/><x y=\"");
    std::unique_ptr<XmlNode> e = h.makeElement(fake.getTime());
    EXPECT_EQ(e->attrCount(), 10);
    EXPECT_EQ(std::string(e->getAttr("agent")).find('"'), std::string::npos);
}

// One row of the choice table. Rows list fewer than four slots, and the rest are zero, which the
// loop takes as no host.
struct ChoiceCase {
    const char* what;
    bool allowPush;
    // Per slot: address, uptime, hops, busy, firewalled.
    struct Slot {
        uint32_t address;
        uint32_t uptime;
        uint32_t hops;
        bool busy;
        bool firewalled;
    } slots[4];
    int expectedSlot;  // -1: empty result
};

TEST_F(HitListTest, ChooseHitFollowsUptimeAndPushRules)
{
    const uint32_t pub1 = ip(8, 8, 8, 1), pub2 = ip(8, 8, 8, 2), lan = ip(192, 168, 1, 5);
    // Slots are tried in order, and a host that is not busy takes over when its uptime is at least
    // that of the choice so far. A firewalled one must also be on a local network or have push
    // allowed, lie within maxPushHops (8 passes, 9 fails) and be no further away than the choice
    // so far. In the row with hops 2 and 3, the second host has uptime 90 against 10 but is one
    // hop too far, so slot 0 stays.
    const ChoiceCase cases[] = {
        {"every host busy", true, {{pub1, 10, 1, true, false}, {pub2, 20, 1, true, false}}, -1},
        {"longest uptime wins", false, {{pub1, 50, 1, false, false}, {pub2, 20, 1, false, false}}, 0},
        {"equal uptime: later slot", false, {{pub1, 50, 1, false, false}, {pub2, 50, 6, false, false}}, 1},
        {"busy host skipped", false, {{pub1, 90, 1, true, false}, {pub2, 20, 1, false, false}}, 1},
        {"public firewalled needs push", false, {{pub1, 90, 1, false, true}}, -1},
        {"public firewalled with push", true, {{pub1, 90, 1, false, true}}, 0},
        {"firewalled on a LAN without push", false, {{lan, 90, 8, false, true}}, 0},
        {"firewalled beyond maxPushHops", true, {{lan, 90, 9, false, true}}, -1},
        {"127.0.0.2 is not local", false, {{ip(127, 0, 0, 2), 90, 1, false, true}}, -1},
        {"10/8 and 172.16/12 are local", false, {{ip(10, 1, 2, 3), 5, 1, false, true}, {ip(172, 31, 0, 1), 6, 1, false, true}}, 1},
        {"172.32 is public", false, {{ip(172, 32, 0, 1), 6, 1, false, true}}, -1},
        {"firewalled further than preferred", true, {{pub1, 10, 2, false, false}, {pub2, 90, 3, false, true}}, 0},
        {"firewalled as near as preferred", true, {{pub1, 10, 3, false, false}, {pub2, 90, 3, false, true}}, 1},
        {"open host needs no hop test", false, {{pub1, 10, 1, false, false}, {pub2, 90, 50, false, false}}, 1},
        {"shorter uptime never replaces", true, {{pub1, 90, 9, false, false}, {pub2, 10, 0, false, false}}, 0},
    };
    for (const ChoiceCase& c : cases) {
        // Leftovers from the previous row would shift the slots or take part in the choice. From
        // an empty list, a host's place in the row is also its slot number.
        list->clear();
        for (const ChoiceCase::Slot& s : c.slots) {
            if (!s.address) continue;
            ChannelHit h = hitAt(s.address);
            h.uptime = s.uptime;
            h.hops = s.hops;
            h.busy = s.busy;
            h.firewalled = s.firewalled;
            list->storeHit(h, fake.getTime());
        }
        // The hop limit is an argument, so the list itself holds no settings.
        ChannelHit chosen = list->chooseHit(c.allowPush, uint32_t(settings.maxPushHops.load()));
        if (c.expectedSlot < 0) {
            EXPECT_TRUE(chosen.isEmpty()) << c.what;
        } else {
            EXPECT_EQ(chosen.host, list->hits[size_t(c.expectedSlot)].host) << c.what;
        }
    }
}

TEST_F(HitListTest, ChooseHitReadsMaxPushHopsAndLeavesTheListAlone)
{
    ChannelHit h = hitAt(ip(192, 168, 1, 5));
    h.firewalled = 1;
    h.hops = 3;
    h.uptime = 5;
    list->storeHit(h, fake.getTime());
    settings.maxPushHops = 2;
    // Push is refused but the address is local, which leaves the hop limit to decide: 3 hops fail
    // against 2 and pass against 3.
    EXPECT_TRUE(list->chooseHit(false, uint32_t(settings.maxPushHops.load())).isEmpty());
    settings.maxPushHops = 3;
    ChannelHit chosen = list->chooseHit(false, uint32_t(settings.maxPushHops.load()));
    EXPECT_EQ(chosen.host, h.host);
    // The result is a copy, so marking it busy does not reach the slot.
    chosen.busy = 1;
    EXPECT_EQ(list->hits[0].busy, 0);
}

TEST_F(HitListTest, ClearKeepsTheIndex)
{
    // The index is the entry's fixed place in the table, so it has to survive while the use mark,
    // hits, channel details and last stored time are reset.
    list->index = 17;
    list->used = 1;
    list->info.name.set("x");
    list->storeHit(hitAt(ip(1, 1, 1, 1)), fake.getTime());
    list->clear();
    EXPECT_EQ(list->index, 17);
    EXPECT_EQ(list->used, 0);
    EXPECT_EQ(list->countHits(), 0);
    EXPECT_EQ(list->lastStoredTime, 0u);
    EXPECT_TRUE(list->info.name.isEmpty());
}

TEST_F(HitListTest, ReportElementIsChannelWithHitsThenTrack)
{
    list->info.name.set("Jazz");
    list->info.track.title.set("Tune");
    list->storeHit(hitAt(ip(1, 1, 1, 1)), fake.getTime());
    std::unique_ptr<XmlNode> e = list->makeReportElement(fake.getTime());
    EXPECT_STREQ(e->getName(), "channel");
    EXPECT_STREQ(e->getAttr("name"), "Jazz");
    ASSERT_NE(e->child(), nullptr);
    EXPECT_STREQ(e->child()->getName(), "hits");
    EXPECT_EQ(e->child()->getAttrInt("hosts"), 1);
    // The track comes after the hits, so a reader that takes the first child gets the hits.
    ASSERT_NE(e->child()->sibling(), nullptr);
    EXPECT_STREQ(e->child()->sibling()->getName(), "track");
    EXPECT_STREQ(e->child()->sibling()->getAttr("title"), "Tune");
}

TEST_F(HitListTest, RelayElementOfALocalChannel)
{
    ChannelInfo info;
    info.name.set("Mine");
    // The three numbers become listeners, relays and hosts, in this order. Distinct values make a
    // swapped pair show up.
    std::unique_ptr<XmlNode> e = info.makeRelayChannelElement(info.getUptime(fake.getTime(), settings.maxUptime), 2, 3, 4, ChannelStatus::BROADCAST);
    ASSERT_NE(e->child(), nullptr);
    XmlNode* relay = e->child();
    EXPECT_STREQ(relay->getName(), "relay");
    const char* names[] = {"listeners", "relays", "hosts", "status"};
    const char* values[] = {"2", "3", "4", "BROADCAST"};
    ASSERT_EQ(relay->attrCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(relay->attrName(i), names[i]);
        EXPECT_STREQ(relay->attrValue(i), values[i]);
    }
    ASSERT_NE(relay->sibling(), nullptr);
    EXPECT_STREQ(relay->sibling()->getName(), "track");
}
