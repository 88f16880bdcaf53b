// The packet loop and the root's pong-only loop on the fake clock, over memory sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/SystemServices.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "PeerTestBed.h"

namespace {

// Fake services that remember every pause asked for.
class SleepRecorder : public FakeServices {
public:
    // The total is raised before the clock moves, and onSleep runs after both, so a hook sees a
    // total that includes the pause just taken. It runs on the thread that sleeps and can change
    // the slot between two pauses.
    void sleep(int32_t ms) override
    {
        slept += ms;
        FakeServices::sleep(ms);
        if (onSleep) onSleep();
    }
    std::atomic<int64_t> slept{0};
    std::function<void()> onSleep;
};

// A memory socket that moves `bytesPerPass` bytes on the pass given, then ends after `passes`.
class PacedSocket : public MemorySocket {
public:
    using MemorySocket::MemorySocket;
    // Each look for data stands for one pass of the loop. It returns 0, so nothing is read, and
    // traffic is faked by raising totalBytesIn. With the defaults, pass 2 moves the bytes and the
    // fifth look closes the socket.
    int32_t bytesAvailable() override
    {
        sleptBefore.push_back(fake->slept);
        ++pass;
        if (pass == movingPass) totalBytesIn += bytesMoved;
        if (pass > passes) close();
        return 0;
    }
    int pass = 0, movingPass = 2, passes = 4;
    // Must be set before the loop runs, since every look for data reads its total.
    SleepRecorder* fake = nullptr;
    // Index 0 belongs to pass 1, so entry 2 minus entry 1 is the pause taken at the end of pass 2.
    std::vector<int64_t> sleptBefore;  // the fake's total pause when each pass began
    uint32_t bytesMoved = 0;
};

class PacketLoop : public ::testing::Test {
protected:
    PeerTestBed bed;
    const HostAddr peerHost{ipOf(198, 51, 100, 7), 7144};
};

// The clock counts whole seconds and moves by the loop's own pauses, so the minute of silence
// takes almost no real time and the seconds can be compared exactly.
TEST_F(PacketLoop, SilentPeerIsPingedAt16And47SecondsAndDroppedAfter61)
{
    PeerTestBed::Peer& peer = bed.connectPeer(4, peerHost);
    FakeServices& fake = bed.fake();
    const uint32_t start = fake.getTime();
    struct Write {
        uint32_t at;
        size_t end;
    };
    std::vector<Write> writes;
    peer.sock->afterWrite = [&](MemorySocket& s) { writes.push_back({fake.getTime() - start, s.output.size()}); };

    peer.session->runPacketLoop();

    std::vector<SentPacket> sent = packetsIn(peer.sock->output);
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(writes.size(), 3u);
    // By index: the opening ping has TTL 2 at second 0, the next TTL 7 at 16, the last TTL 1 at
    // 47.
    const uint8_t ttls[] = {2, 7, 1};
    const uint32_t times[] = {0, 16, 47};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].function, NetPacket::functionPing);
        EXPECT_EQ(sent[i].ttl, ttls[i]);
        EXPECT_EQ(writes[i].at, times[i]);
        EXPECT_TRUE(bed.state.originatedIds.contains(sent[i].id)) << "pongs to our pings must be recognised";
    }
    EXPECT_EQ(fake.getTime() - start, 61u);
    EXPECT_TRUE(bed.logged("Servent closed: Timeout"));
    // The loop returns with the slot still marked connected, so the status doesn't tell a caller
    // that the connection has ended.
    EXPECT_EQ(peer.slot->status, Servent::statusConnected);
}

TEST_F(PacketLoop, EachPassSendsOneQueuedPacketPriorityFirstAndRemembersItsId)
{
    FakeServices& fake = bed.fake();
    PeerTestBed::Peer& peer = bed.connectPeer(4, peerHost);
    NetPacket normal = peerPacket(fake, NetPacket::functionQuery, std::string("\0\0a\0", 4), 3, 1);
    NetPacket urgent = peerPacket(fake, NetPacket::functionPong, std::string(14, '\0'), 3, 1);
    // The normal packet is queued first on purpose: if the loop went by order of arrival, the two
    // ids checked below would be swapped.
    ASSERT_TRUE(peer.session->queuePacket(normal, false));
    ASSERT_TRUE(peer.session->queuePacket(urgent, true));
    int writes = 0;
    peer.sock->afterWrite = [&](MemorySocket& s) {
        // The first ping, then one queued packet on each of the next passes.
        if (++writes == 3) s.close();
    };
    // The close at the third write is what ends this loop. Without it the peer would count as
    // silent, and the later pings would add to the three packets expected.
    peer.session->runPacketLoop();
    std::vector<SentPacket> sent = packetsIn(peer.sock->output);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].id, urgent.id);
    EXPECT_EQ(sent[2].id, normal.id);
    // An id remembered here makes a later broadcast of the same packet skip this peer.
    EXPECT_TRUE(peer.session->peerSlot.seenPacketIds.contains(urgent.id));
    EXPECT_TRUE(peer.session->peerSlot.seenPacketIds.contains(normal.id));
}

// The pause is the time the moved bytes take at the given rate, with 10 ms as the least. 250 bytes
// are 2000 bits, so 1000 bits/s gives 2000 ms; 3000 bytes at 8000 bits/s give 3000 ms; 5 bytes at
// 80000 bits/s need half a millisecond and get 10. A rate of 7 bits/s, less than one byte a
// second, also gives 10 ms and not the 285 seconds the bits would need.
TEST_F(PacketLoop, PacingHoldsTheConnectionToItsBandwidth)
{
    const struct {
        int32_t bandwidth;
        uint32_t bytes;
        int32_t pause;
    } cases[] = {{1000, 250, 2000}, {7, 250, 10}, {1000, 0, 10}, {80000, 5, 10}, {8000, 3000, 3000}};
    for (const auto& c : cases) {
        auto services = std::make_unique<SleepRecorder>();
        // The reference is taken before the pointer is moved into the bed, which keeps the
        // services from then on.
        SleepRecorder& fake = *services;
        PeerTestBed bed2(std::move(services));
        bed2.manager.serventBandwidth = c.bandwidth;
        Servent& slot = bed2.table.slot(2);
        slot.type = Servent::typeIn;
        auto* sock = new PacedSocket(peerHost);
        sock->bytesMoved = c.bytes;
        sock->fake = &fake;
        slot.setSocket(std::unique_ptr<Socket>(sock));
        slot.thread.active = true;
        {
            // The session goes at the end of this block, yet the checks below still read sock,
            // which belongs to the slot.
            auto session = std::make_unique<PeerSession>(bed2.peers.slots, slot);
            session->runPacketLoop();
        }
        // Pass 1 paces the first ping (not counted by a memory socket), pass 2 the bytes moved.
        ASSERT_GE(sock->sleptBefore.size(), 4u);
        EXPECT_EQ(sock->sleptBefore[2] - sock->sleptBefore[1], c.pause) << c.bandwidth << " bits/s, " << c.bytes << " bytes";
        // Pass 3 moved nothing, so it falls back to the least pause: bytes already paid for in
        // pass 2 aren't counted again.
        EXPECT_EQ(sock->sleptBefore[3] - sock->sleptBefore[2], 10);
    }
}

// At one byte a second, 100000 bytes ask for a pause of 100000 seconds. The loop has to take it in
// short sleeps and look at the slot's active flag between them.
TEST_F(PacketLoop, AConnectionAskedToStopDoesNotSleepOutItsPacing)
{
    auto services = std::make_unique<SleepRecorder>();
    SleepRecorder& fake = *services;
    PeerTestBed bed2(std::move(services));
    bed2.manager.serventBandwidth = 8;  // one byte a second
    Servent& slot = bed2.table.slot(2);
    slot.type = Servent::typeIn;
    auto* sock = new PacedSocket(peerHost);
    sock->bytesMoved = 100000;
    sock->fake = &fake;
    slot.setSocket(std::unique_ptr<Socket>(sock));
    slot.thread.active = true;
    // Stopped from outside an hour into the pause.
    fake.onSleep = [&] {
        if (fake.slept > 3600 * 1000) slot.thread.active = false;
    };
    auto session = std::make_unique<PeerSession>(bed2.peers.slots, slot);
    session->runPacketLoop();
    // The flag is cleared once the total passes 3600000 ms, so this limit leaves about one second
    // for the loop to notice. A single long sleep would show 100000000 ms.
    EXPECT_LE(fake.slept, 3601 * 1000) << "the 100000-second pause is cut short";
}

// Three known hosts are fewer than the eight pongs sent for a ping, so the hosts have to repeat.
class RootPongLoop : public PacketLoop {
protected:
    void SetUp() override
    {
        for (int i = 1; i <= 3; ++i) bed.state.hostCache.rememberHost(HostAddr(ipOf(203, 0, 113, i), 7144), hostServent, 0, {});
    }
};

TEST_F(RootPongLoop, EveryPingGetsEightPongsFromFewerHostsAndTheSixthPacketEndsIt)
{
    FakeServices& fake = bed.fake();
    std::string script;
    for (int i = 0; i < 7; ++i) script += wireOf(peerPacket(fake, NetPacket::functionPing, "", 7, 0));
    PeerTestBed::Peer& peer = bed.connectPeer(4, peerHost, Servent::typeIn, script);
    peer.session->runRootPongLoop();

    std::vector<SentPacket> sent = packetsIn(peer.sock->output);
    // One opening ping, then eight pongs for each of six pings: 49 packets.
    ASSERT_EQ(sent.size(), 1u + 6 * 8) << "the seventh ping is never read";
    EXPECT_EQ(sent[0].function, NetPacket::functionPing);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].function, NetPacket::functionPong);
        EXPECT_EQ(sent[i].ttl, 1) << "each answers a ping counted as one hop";
        ASSERT_EQ(sent[i].payload.size(), 14u);
        EXPECT_EQ(sent[i].payload.substr(6), std::string(8, '\0')) << "no counts";
    }
    // The hosts take turns: each pong's host follows the previous one among the three.
    for (size_t i = 2; i <= 8; ++i) {
        // A pong's payload starts with two port bytes and four address bytes, so byte 5 is the
        // last part of the address, here 1, 2 or 3. The formula takes 1 to 2, 2 to 3 and 3 back to
        // 1.
        uint8_t prev = uint8_t(sent[i - 1].payload[5]), cur = uint8_t(sent[i].payload[5]);
        EXPECT_EQ(cur, prev % 3 + 1);
    }
    EXPECT_TRUE(bed.loggedContaining("Sent 8 pongs to 198.51.100.7:7144"));
}

// The script's order matters: the query must not end the loop, the pong must, and the ping after
// it would bring eight more packets if it were read.
TEST_F(RootPongLoop, APongEndsTheLoopAndTeachesTheHostCache)
{
    FakeServices& fake = bed.fake();
    std::string pong("\x90\x1b\xc6\x33\x64\x09", 6);  // port 7056, 198.51.100.9
    pong += std::string(8, '\0');
    std::string script = wireOf(peerPacket(fake, NetPacket::functionQuery, std::string("\0\0x\0", 4), 3, 0)) +
                         wireOf(peerPacket(fake, NetPacket::functionPong, pong, 3, 0)) +
                         wireOf(peerPacket(fake, NetPacket::functionPing, "", 3, 0));
    PeerTestBed::Peer& peer = bed.connectPeer(4, peerHost, Servent::typeIn, script);
    peer.session->runRootPongLoop();
    EXPECT_EQ(packetsIn(peer.sock->output).size(), 1u) << "only the first ping; the query is ignored";
    EXPECT_TRUE(bed.logged("pong: 198.51.100.9:7056"));
    // Three hosts from SetUp and the one the pong named.
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 4);
}

TEST_F(RootPongLoop, NoCachedHostsMeansNoPongs)
{
    // SetUp has already stored three hosts, so they have to be removed for this case.
    bed.state.hostCache.forgetHostsOfType(hostServent);
    FakeServices& fake = bed.fake();
    PeerTestBed::Peer& peer = bed.connectPeer(4, peerHost, Servent::typeIn, wireOf(peerPacket(fake, NetPacket::functionPing, "", 3, 0)));
    peer.session->runRootPongLoop();
    EXPECT_EQ(packetsIn(peer.sock->output).size(), 1u);
    EXPECT_TRUE(bed.logged("No Pongs to send"));
    EXPECT_TRUE(bed.loggedContaining("Relay: "));
}

}  // namespace
