/*
 * Checks how the slot table hands out, finds, counts and resizes its slots. The fixture tests put
 * slots by hand into a role, a status, a remote host and a raised thread flag, then ask the table
 * about them, so no connection or thread is needed. The bed is built anew for each test, so no
 * slot state carries over. The last two tests go without the fixture: one fills tables of several
 * sizes to their end, the other tries the seen-id list by itself.
 */
#include "servent/ServentTable.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/IdList.h"
#include "support/ServentTestBed.h"

namespace {

class Table : public ::testing::Test {
protected:
    // A slot in the given role with a running thread (none really runs) and a remote host.
    Servent& place(int32_t index, int32_t type, int32_t status, const HostAddr& host, uint32_t since = 0)
    {
        Servent& s = bed.table.slot(index);
        // These fields are written directly rather than through setStatus, which would stamp the
        // bed's clock time over the since value a test asks for.
        s.type = type;
        s.status = status;
        s.statusSince = since;
        // The remote host reaches the slot only by way of its socket.
        s.setSocket(socketFor(host));
        s.thread.active = true;
        return s;
    }

    ServentTestBed bed;
};

TEST_F(Table, ClaimSlotTakesTheLowestFreeSlotUntilNoneIsLeft)
{
    Servent* first = bed.table.claimSlot();
    Servent* second = bed.table.claimSlot();
    EXPECT_EQ(bed.table.indexOf(first), 0);
    EXPECT_EQ(bed.table.indexOf(second), 1);
    EXPECT_EQ(first->type, Servent::typeAllocated);

    // Slot 1 is still taken here, so the next claim must go back to the gap at 0 rather than on to
    // slot 2.
    first->reset(true);
    EXPECT_EQ(bed.table.claimSlot(), first);

    // Slots 0 and 1 are held again, so the loop takes the other 30 of the 32 and the claim after
    // it has to fail.
    for (int i = 2; i < ServentTable::defaultSlots; ++i) ASSERT_NE(bed.table.claimSlot(), nullptr);
    EXPECT_EQ(bed.table.claimSlot(), nullptr);
}

TEST_F(Table, FindSlotByHostMatchesAddressPortAndNetwork)
{
    UniqueId privateNet;
    privateNet.generate(bed.fake());
    HostAddr peer(ipOf(203, 0, 113, 5), 7144);
    place(3, Servent::typeIn, Servent::statusConnected, peer);
    // Same address and port as slot 3, so only the network id tells the two apart.
    Servent& onPrivate = place(5, Servent::typeOut, Servent::statusConnected, peer);
    onPrivate.setNetworkID(privateNet);

    EXPECT_EQ(bed.table.findSlotByHost(peer.ip, 7144, UniqueId()), &bed.table.slot(3));
    EXPECT_EQ(bed.table.findSlotByHost(peer.ip, 7144, privateNet), &onPrivate);
    EXPECT_EQ(bed.table.findSlotByHost(peer.ip, 7145, UniqueId()), nullptr);
    EXPECT_EQ(bed.table.findSlotByHost(ipOf(203, 0, 113, 6), 7144, UniqueId()), nullptr);

    // Slot 3 matches this host without a network id, but it is an incoming slot, so nothing is
    // left to find.
    EXPECT_EQ(bed.table.findSlotByHostAndType(Servent::typeOut, peer.ip, 7144, UniqueId()), nullptr);
    EXPECT_EQ(bed.table.findSlotByHostAndType(Servent::typeOut, peer.ip, 7144, privateNet), &onPrivate);

    // A freed slot is never found, even before anything else reuses it.
    bed.table.slot(3).reset(true);
    EXPECT_EQ(bed.table.findSlotByHost(peer.ip, 7144, UniqueId()), nullptr);
}

TEST_F(Table, CountsTakeOnlySlotsWithARunningThread)
{
    HostAddr h(ipOf(203, 0, 113, 5), 7144);
    place(0, Servent::typeOut, Servent::statusConnected, h);
    place(1, Servent::typeOut, Servent::statusConnecting, h);
    // Connected but without a running thread, so it adds to neither count: slot 0 alone is
    // connected, slots 0 and 1 are active.
    place(2, Servent::typeOut, Servent::statusConnected, h).thread.active = false;  // being stopped
    place(3, Servent::typeIn, Servent::statusConnected, h);

    EXPECT_EQ(bed.table.countConnected(Servent::typeOut), 1);
    EXPECT_EQ(bed.table.countActive(Servent::typeOut), 2);
    EXPECT_EQ(bed.table.countConnected(Servent::typeIn), 1);
    EXPECT_EQ(bed.table.countActive(Servent::typeStream), 0);
}

TEST_F(Table, OldestSlotPrefersOneThatNeverReachedHandshake)
{
    HostAddr h(ipOf(203, 0, 113, 5), 7144);
    // 500 is the lowest time of the four, yet the slot is passed over, which leaves the two at 600
    // to compete.
    place(0, Servent::typeIn, Servent::statusConnected, h, 500).thread.active = false;  // not running
    place(1, Servent::typeIn, Servent::statusConnected, h, 700);
    place(2, Servent::typeIn, Servent::statusConnected, h, 600);
    place(3, Servent::typeIn, Servent::statusConnected, h, 600);
    EXPECT_EQ(bed.table.oldestSlotOfType(Servent::typeIn), &bed.table.slot(2));  // the first of a tie

    // Slots still in the protocol status carry time 0, as that status is never stamped. Both go
    // ahead of the 600 in slot 2, and the lower index wins again.
    place(6, Servent::typeIn, Servent::statusProtocol, h, 0);
    place(7, Servent::typeIn, Servent::statusProtocol, h, 0);
    EXPECT_EQ(bed.table.oldestSlotOfType(Servent::typeIn), &bed.table.slot(6));
    EXPECT_EQ(bed.table.oldestSlotOfType(Servent::typeOut), nullptr);
}

TEST_F(Table, StreamCountsLeavePrivateHostsOutUnlessAsked)
{
    place(0, Servent::typeStream, Servent::statusConnected, HostAddr(ipOf(203, 0, 113, 5), 4000));
    place(1, Servent::typeStream, Servent::statusConnected, HostAddr(loopbackIp, 4001));  // private by default
    place(2, Servent::typeStream, Servent::statusHandshake, HostAddr(ipOf(203, 0, 113, 6), 4002));
    // The rates differ so that a sum tells which slots went into it: 1000 is slot 0 alone, 1500
    // adds the private slot 1, and 1250 or 1750 would mean the slot in handshake was counted.
    bed.table.slot(0).socket()->bytesOutPerSec = 1000;
    bed.table.slot(1).socket()->bytesOutPerSec = 500;
    bed.table.slot(2).socket()->bytesOutPerSec = 250;
    EXPECT_EQ(bed.table.countStreams(false), 1);
    EXPECT_EQ(bed.table.countStreams(true), 2);
    EXPECT_EQ(bed.table.streamOutputRate(false), 1000u);
    EXPECT_EQ(bed.table.streamOutputRate(true), 1500u);
}

}  // namespace

// The table takes its size at start-up, within 1 to 4096 slots, and every
// search and count walks all of it.
TEST(TableSize, ResizedTableIsWalkedWholeAndClampedToItsLimits)
{
    ServentTestBed bed;
    // Each pair is the size asked for and the size expected: 0 is raised to 1, and 5000 is lowered
    // to the maximum.
    for (auto [asked, got] : {std::pair{1100, 1100}, {0, 1}, {5000, ServentTable::maxSlots}, {ServentTable::defaultSlots, 32}}) {
        SCOPED_TRACE(asked);
        bed.table.resize(asked);
        ASSERT_EQ(bed.table.size(), got);
        Servent* last = nullptr;
        for (int32_t i = 0; i < got; ++i) ASSERT_NE(last = bed.table.claimSlot(), nullptr);
        EXPECT_EQ(bed.table.claimSlot(), nullptr);
        EXPECT_EQ(bed.table.indexOf(last), got - 1);
        EXPECT_EQ(&last->node(), &bed.table.slot(0).node()) << "new slots belong to the table's node";
        // Only the very last slot is made a running stream, so a count of 1 proves that the walk
        // reaches the end of the table.
        last->type = Servent::typeStream;
        last->thread.active = true;
        EXPECT_EQ(bed.table.countActive(Servent::typeStream), 1);
        last->thread.active = false;
        // Leaves all slots free for the next round, which resizes the same table and claims every
        // slot again.
        for (int32_t i = 0; i < got; ++i) bed.table.slot(i).reset(true);
    }
}

// A slot that never carries a peer holds no seen-packet list; the first id
// added builds it, and it then behaves as a list made at once.
TEST(TableSize, SeenListIsBuiltByItsFirstAdd)
{
    IdList list(4);
    UniqueId a, zero;
    a.id[0] = 1;
    EXPECT_FALSE(list.contains(a));
    EXPECT_TRUE(list.contains(zero)) << "every entry is free, so all zero";
    EXPECT_EQ(list.oldestTime(), 0xFFFFFFFFu);
    // Clearing a list that has had no add yet must not disturb the first add after it.
    list.clear();
    list.add(a, 50);
    EXPECT_TRUE(list.contains(a));
    EXPECT_EQ(list.countActive(), 1);
    EXPECT_EQ(list.oldestTime(), 50u);
    list.clear();
    EXPECT_FALSE(list.contains(a));
}
