// Hostile peers, each on its own connection and its own packet loop, while a
// good peer keeps exchanging packets: an oversized packet, a hit with
// malformed XML, a peer that sends nothing, a storm of one query repeated,
// and a ping flood. All on the fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/StatCounters.h"
#include "peer/PacketPipeline.h"
#include "settings/NodeSettings.h"
#include "PeerTestBed.h"

namespace {

using R = PacketResult;

const char* const channelHex = "0123456789ABCDEF0123456789ABCDEF";

// A peer that keeps talking: once its script is read, every tenth look for
// data finds a new ping, so its connection never goes quiet. The pings'
// ids are its own (not the node's random numbers), each noted with the time.
class ChattySocket : public MemorySocket {
public:
    ChattySocket(const HostAddr& remote, FakeServices& clock) : MemorySocket(remote), fake(clock) {}

    int32_t bytesAvailable() override
    {
        if (readPos == input.size() && ++looks % 10 == 0) {
            NetPacket ping;
            ping.function = NetPacket::functionPing;
            ping.ttl = 3;
            ping.hops = 1;
            ping.length = 0;
            uint32_t n = ++pings;
            for (int i = 0; i < 4; ++i) ping.id.id[i] = uint8_t(n >> (8 * i));
            ping.id.id[4] = 0xC7;
            for (int i = 0; i < 4; ++i) ping.id.id[12 + i] = uint8_t(4509u >> (8 * i));
            sent.push_back({ping.id, fake.getTime()});
            input += wireOf(ping);
        }
        return MemorySocket::bytesAvailable();
    }

    struct Sent {
        UniqueId id;
        uint32_t at;
    };
    FakeServices& fake;
    std::vector<Sent> sent;
    uint32_t looks = 0, pings = 0;
};

std::string headerOf(uint8_t function, uint32_t length)
{
    NetPacket p;
    p.function = function;
    p.ttl = 5;
    p.hops = 1;
    p.length = 0;
    for (int i = 0; i < 16; ++i) p.id.id[i] = uint8_t(0x51 + i);
    std::string wire = wireOf(p);
    for (int i = 0; i < 4; ++i) wire[19 + size_t(i)] = char(length >> (8 * i));
    return wire;
}

bool hasPacket(const std::vector<SentPacket>& sent, uint8_t function, const UniqueId& id)
{
    for (const SentPacket& p : sent)
        if (p.function == function && p.id == id) return true;
    return false;
}

// A hit ends with the id of the query it answers.
bool answers(const SentPacket& hit, const NetPacket& query)
{
    return hit.payload.size() >= 16 &&
           hit.payload.compare(hit.payload.size() - 16, 16, reinterpret_cast<const char*>(query.id.id), 16) == 0;
}

int countFunction(const std::vector<SentPacket>& sent, uint8_t function)
{
    int n = 0;
    for (const SentPacket& p : sent) n += p.function == function;
    return n;
}

class HostilePeers : public ::testing::Test {
protected:
    HostilePeers()
    {
        bed.state.ownIP = ipOf(192, 0, 2, 1);
        bed.state.firewallState = NodeSettings::firewallOff;
        // Unpaced: at the default 1000 bits/s a loop sleeps most of a second per
        // packet, and the good peer would say little after the others have gone.
        bed.manager.serventBandwidth = 10000000;
        ChannelInfo info;
        info.name.set("Steady Radio", StringKind::Plain);
        info.id.fromText(channelHex);
        info.bitrate = 64;
        Channel* ch = bed.channels.newChannel(info);
        ch->setStatus(ChannelStatus::BROADCAST);
    }

    NetPacket packet(uint8_t function, const std::string& payload, uint8_t ttl = 5, uint8_t hops = 1)
    {
        return peerPacket(bed.fake(), function, payload, ttl, hops);
    }
    NetPacket idQuery() { return packet(NetPacket::functionQuery, std::string(2, '\0') + channelHex + std::string(1, '\0')); }
    static HostAddr peerAddress(int n) { return HostAddr(ipOf(198, 51, 100, n), 7144); }

    // All five loops move one fake clock by their sleeps. Each sleep also takes a
    // moment of real time, so the good loop keeps its turns on a loaded machine
    // and is never silent for a minute of fake time while the others run on.
    class PacedClock : public FakeServices {
    public:
        void sleep(int32_t ms) override
        {
            FakeServices::sleep(ms);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };

    PeerTestBed bed{std::make_unique<PacedClock>()};
};

TEST_F(HostilePeers, EachHarmsOnlyItsOwnConnectionWhileAGoodPeerKeepsWorking)
{
    FakeServices& fake = bed.fake();
    const uint32_t start = fake.getTime();

    // The good peer asks for the channel, then keeps pinging.
    PeerTestBed::Peer& good = bed.connectPeer(4, peerAddress(1));
    auto chatty = std::make_unique<ChattySocket>(peerAddress(1), fake);
    NetPacket goodQuery = idQuery();
    chatty->input = wireOf(goodQuery);
    ChattySocket* goodSock = chatty.get();
    good.sock = giveSocket(*good.slot, std::move(chatty));

    // 2001 payload bytes announced and sent, then a ping that must still be answered.
    NetPacket afterOversized = packet(NetPacket::functionPing, "", 3, 1);
    PeerTestBed::Peer& oversized = bed.connectPeer(
        5, peerAddress(2), Servent::typeIn,
        headerOf(NetPacket::functionQuery, 2001) + std::string(2001, 'q') + wireOf(afterOversized));

    // A hit whose record XML is malformed, then a ping that is never read.
    std::string hitHeader = std::string("\x01\x90\x1b\xcb\x00\x71\x32\x01\0\0\0", 11);
    std::string record = std::string("\x03\0\0\0\x60\0\x0c\0", 8) + std::string(1, '\0');
    NetPacket malformedHit = packet(NetPacket::functionHit, hitHeader + record + "<?xml ?></channel>" + std::string(1, '\0'));
    NetPacket afterMalformed = packet(NetPacket::functionPing, "", 3, 1);
    PeerTestBed::Peer& malformed =
        bed.connectPeer(6, peerAddress(3), Servent::typeIn, wireOf(malformedHit) + wireOf(afterMalformed));

    PeerTestBed::Peer& silent = bed.connectPeer(7, peerAddress(4));

    // One query, fifty times.
    NetPacket stormQuery = idQuery();
    std::string storm;
    for (int i = 0; i < 50; ++i) storm += wireOf(stormQuery);
    PeerTestBed::Peer& stormy = bed.connectPeer(8, peerAddress(5), Servent::typeIn, storm);

    std::atomic<uint32_t> malformedEnded{0}, silentEnded{0};
    // Seen on the good loop's own thread, after each of its writes: a pong to a
    // ping it was sent after the last hostile peer had gone. The test waits for
    // that rather than for the clock, which all five loops move.
    std::atomic<bool> latePongWritten{false};
    size_t scanned = 0;
    goodSock->afterWrite = [&](MemorySocket& sock) {
        const uint32_t gone = silentEnded.load();
        if (!gone || latePongWritten) return;
        for (const SentPacket& p : packetsIn(sock.output, scanned)) {
            scanned += 23 + p.payload.size();
            if (p.function != NetPacket::functionPong) continue;
            for (const ChattySocket::Sent& ping : goodSock->sent)
                if (ping.at > gone && ping.id == p.id) latePongWritten = true;
        }
    };
    std::vector<std::thread> loops;
    loops.emplace_back([&] { good.session->runPacketLoop(); });
    loops.emplace_back([&] { oversized.session->runPacketLoop(); });
    loops.emplace_back([&] {
        malformed.session->runPacketLoop();
        malformedEnded = fake.getTime();
    });
    loops.emplace_back([&] {
        silent.session->runPacketLoop();
        silentEnded = fake.getTime();
    });
    loops.emplace_back([&] { stormy.session->runPacketLoop(); });

    // Every hostile loop ends by itself; the good one only when told.
    bool hostileEnded = waitUntil([&] {
        return silentEnded != 0 && bed.loggedContaining("Servent closed: Unexpected end tag") && latePongWritten;
    }, std::chrono::seconds(60));
    good.slot->thread.active = false;
    for (std::thread& t : loops) t.join();
    ASSERT_TRUE(hostileEnded);

    // The malformed hit closed its connection at once, and nothing after it was read.
    EXPECT_LT(malformedEnded - start, PeerSession::silentPeerTimeout);
    EXPECT_FALSE(hasPacket(packetsIn(malformed.sock->output), NetPacket::functionPong, afterMalformed.id));
    // The oversized packet was skipped whole and the connection went on.
    EXPECT_TRUE(bed.logged("Bad packet"));
    EXPECT_TRUE(hasPacket(packetsIn(oversized.sock->output), NetPacket::functionPong, afterOversized.id));
    // The silent peer went after 60 seconds without data.
    EXPECT_GT(silentEnded - start, PeerSession::silentPeerTimeout);
    EXPECT_TRUE(bed.logged("Servent closed: Timeout"));
    // The storm was answered once; the other copies were duplicates.
    int stormHits = 0;
    for (const SentPacket& p : packetsIn(stormy.sock->output))
        stormHits += p.function == NetPacket::functionHit && answers(p, stormQuery);
    EXPECT_EQ(stormHits, 1);
    EXPECT_GE(fake.stats().total(StatCounters::duplicate), 49u);

    // The good peer's query was answered, and so were its pings after every hostile one had gone.
    std::vector<SentPacket> toGood = packetsIn(good.sock->output);
    bool answered = false;
    for (const SentPacket& p : toGood) answered |= p.function == NetPacket::functionHit && answers(p, goodQuery);
    EXPECT_TRUE(answered);
    int latePongs = 0;
    for (const ChattySocket::Sent& ping : goodSock->sent)
        if (ping.at > silentEnded && hasPacket(toGood, NetPacket::functionPong, ping.id)) ++latePongs;
    EXPECT_GT(latePongs, 0);
}

// A flooding connection whose own queue is past half full has its broadcasts
// dropped; the other connections keep what was queued for them and the flood
// never takes more than flow control allows.
TEST_F(HostilePeers, APingFloodIsDroppedAndTheOtherConnectionsKeepTheirPackets)
{
    bed.manager.useFlowControl = true;
    PeerTestBed::Peer& flooder = bed.connectPeer(4, peerAddress(6));
    PeerTestBed::Peer& good = bed.connectPeer(5, peerAddress(7));
    PeerTestBed::Peer& other = bed.connectPeer(6, peerAddress(8));
    auto arrive = [&](PeerTestBed::Peer& peer, const NetPacket& p) {
        peer.session->packet.copyFrom(p);
        return processPacket(*peer.session);
    };

    // The good peer's queries go to both others; the flooder reads nothing, so
    // its queue fills until flow control refuses the 18th.
    std::vector<UniqueId> queued;
    for (int i = 0; i < 18; ++i) {
        NetPacket q = packet(NetPacket::functionQuery, std::string("\0\0news\0", 7), 5, 1);
        queued.push_back(q.id);
        EXPECT_EQ(arrive(good, q), R::broadcast);
    }
    ASSERT_TRUE(flooder.session->queue.flowControl());
    EXPECT_EQ(other.session->queue.normalQueued(), 17u);
    bed.drain(other);  // the other connection reads what it gets

    uint32_t dropped = bed.fake().stats().total(StatCounters::dropped);
    int dropResults = 0;
    for (int i = 0; i < 500; ++i) dropResults += arrive(flooder, packet(NetPacket::functionPing, "", 7, 1)) == R::drop;
    EXPECT_EQ(dropResults, 500);
    EXPECT_EQ(bed.fake().stats().total(StatCounters::dropped) - dropped, 500u);
    EXPECT_TRUE(bed.drain(other).empty()) << "no flood ping was broadcast";
    // Each ping is still answered, as far as the priority queue holds.
    EXPECT_EQ(flooder.session->queue.priorityQueued(), PacketQueue::capacity);

    // What was queued for the flooder is still there, in order; the other
    // connections go on forwarding.
    std::vector<SentPacket> toFlooder = bed.drain(flooder);
    std::vector<UniqueId> normalIds;
    for (const SentPacket& p : toFlooder)
        if (p.function == NetPacket::functionQuery) normalIds.push_back(p.id);
    EXPECT_EQ(normalIds, std::vector<UniqueId>(queued.begin(), queued.begin() + 17));
    EXPECT_EQ(arrive(good, packet(NetPacket::functionPing, "", 5, 1)), R::broadcast);
    EXPECT_EQ(countFunction(bed.drain(other), NetPacket::functionPing), 1);
    EXPECT_EQ(countFunction(bed.drain(flooder), NetPacket::functionPing), 1);
}

}  // namespace
