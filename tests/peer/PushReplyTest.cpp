// A push for one of this node's hits, as the packet pipeline takes it: a free
// slot connects out to the asker, says "GIV" and sends the channel's relay
// stream once the asker has made its request.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>
#include <string>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "formats/HttpStream.h"
#include "net/TcpSocket.h"
#include "peer/PacketPipeline.h"
#include "peer/PeerNetwork.h"
#include "settings/NodeSettings.h"
#include "PeerTestBed.h"
#include "support/FreePort.h"

namespace {

using R = PacketResult;

const std::string channelHex = "00112233445566778899AABBCCDDEEFF";

class PushReply : public ::testing::Test {
protected:
    PushReply()
    {
        bed.state.ownIP = ipOf(192, 0, 2, 1);
        bed.state.firewallState = NodeSettings::firewallOn;
        peer = &bed.connectPeer(4, HostAddr(ipOf(198, 51, 100, 1), 7144));
        ourHit = peerPacket(bed.fake(), NetPacket::functionHit, "", 5, 0);
        bed.state.originatedIds.add(ourHit.id, bed.fake().getTime());

        ChannelInfo info;
        info.name.set("Jazz Lounge", StringKind::Plain);
        info.id.fromText(channelHex.c_str());
        Channel* ch = bed.channels.newChannel(info);
        ch->setStatus(ChannelStatus::BROADCAST);
    }
    // A push reply's thread ends on its own once its asker has gone.
    ~PushReply() override { EXPECT_TRUE(waitUntil([&] { return noStreamSlot(); })); }

    // A push for our hit asking for channel index to be sent to 127.0.0.1:port.
    R pushArrives(uint8_t index, uint16_t port) { return pushFrom(*peer, index, loopbackIp, port); }

    // The same push, arriving from that peer and naming that host.
    R pushFrom(PeerTestBed::Peer& from, uint8_t index, uint32_t ip, uint16_t port)
    {
        std::string payload(reinterpret_cast<const char*>(ourHit.id.id), 16);
        payload += std::string(1, char(index)) + std::string(3, '\0');
        for (int shift : {24, 16, 8, 0}) payload += char(ip >> shift);
        payload += std::string(1, char(port & 0xFF)) + char(port >> 8);
        from.session->packet.copyFrom(peerPacket(bed.fake(), NetPacket::functionPush, payload, 5, 1));
        return processPacket(*from.session);
    }

    bool noStreamSlot() { return streamSlots() == 0; }
    int streamSlots()
    {
        int n = 0;
        for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) n += bed.table.slot(i).type == Servent::typeStream;
        return n;
    }

    // Whether the last push to that host logged that outcome ("OK", "BUSY", "LIMIT").
    bool pushLogged(uint8_t index, uint32_t ip, uint16_t port, const std::string& outcome)
    {
        HostText host(HostAddr(ip, port));
        char shown[16];
        std::snprintf(shown, sizeof shown, "0x%x", unsigned(index));
        return bed.logged("push: " + std::string(shown) + " to " + host.text + ": " + outcome);
    }

    PeerTestBed bed;
    PeerTestBed::Peer* peer = nullptr;
    NetPacket ourHit;
};

TEST_F(PushReply, AcceptedPushConnectsOutWithGivAndSendsTheRelayStream)
{
    const uint16_t port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    TcpSocket asker;
    asker.bind(HostAddr(loopbackIp, port));

    ASSERT_EQ(pushArrives(1, port), R::accepted);
    // The push reply connects on the thread that read the push, so the
    // connection is already waiting.
    std::unique_ptr<Socket> conn = asker.accept();
    ASSERT_NE(conn, nullptr);
    conn->timeout = 5000;

    char line[256];
    conn->readLine(line, sizeof line);
    UniqueId::Text pushId(ourHit.id);
    EXPECT_EQ(std::string(line), std::string("GIV 1:") + pushId.text + "/Jazz Lounge");

    conn->writeLine("GET /channel/%s HTTP/1.0", channelHex.c_str());
    conn->writeLine("User-Agent: Velmoray/0.119D");
    conn->writeLine("%s", "");
    HttpStream http(conn.get());
    EXPECT_EQ(http.readStatusCode(), 200);
    bool velmorayType = false;
    while (http.readHeader()) velmorayType = velmorayType || http.lineHasHeader("application/x-velmoray");
    EXPECT_TRUE(velmorayType);
    char magic[4];
    EXPECT_EQ(conn->read(magic, 4), 4);
    EXPECT_EQ(std::string(magic, 4), "VMRY");
    EXPECT_TRUE(bed.logged("push: 0x1 to 127.0.0.1:" + std::to_string(port) + ": OK"));
    EXPECT_EQ(bed.channels.channelByIndex(1)->relays.load(), 1);

    conn->close();
    EXPECT_TRUE(waitUntil([&] { return noStreamSlot(); }));
}

TEST_F(PushReply, AskerThatDoesNotAnswerCostsOnlyItsOwnSlot)
{
    const uint16_t closed = freeLoopbackPort();
    ASSERT_EQ(pushArrives(1, closed), R::accepted);
    // The refusal shows at the connect or at the first write on the connection.
    EXPECT_TRUE(waitUntil([&] { return noStreamSlot(); }));
    const std::string giv = "Giv error: 0x1 to 127.0.0.1:" + std::to_string(closed) + ": ";
    EXPECT_TRUE(bed.loggedContaining(giv) || bed.loggedContaining("Stream Error: "));
    // The peer connection that carried the push goes on as before.
    EXPECT_EQ(peer->slot->status.load(), Servent::statusConnected);
}

TEST_F(PushReply, StartOnAChannelIndexNobodyHasFails)
{
    Servent* slot = bed.table.claimSlot();
    ASSERT_NE(slot, nullptr);
    slot->startPushReply(HostAddr(loopbackIp, freeLoopbackPort()), 9, ourHit.id);
    EXPECT_TRUE(bed.loggedContaining(": No channel"));
    EXPECT_EQ(slot->type.load(), Servent::typeNone);
}

// Where push replies go in these tests: one listener that accepts on every
// loopback address, so each push can name a host of its own; the replies wait
// there for a request that never comes until the test lets them go.
class PushTarget {
public:
    PushTarget()
    {
        port = freeLoopbackPort();
        if (port) socket.bind(HostAddr(0, port));
    }
    // Ends the waiting replies: their connections are closed, accepted or not.
    ~PushTarget() { letGo(); }
    void letGo()
    {
        while (std::unique_ptr<Socket> c = socket.acceptWaiting()) c->close();
        socket.close();
    }
    // Takes the next reply that has connected and closes it.
    bool closeOne()
    {
        for (int i = 0; i < 100; ++i) {
            if (std::unique_ptr<Socket> c = socket.acceptWaiting()) {
                c->close();
                return true;
            }
            usleep(20000);
        }
        return false;
    }
    TcpSocket socket;
    uint16_t port = 0;
};

TEST_F(PushReply, OneReplyRunsPerTargetAndChannelAtATime)
{
    ChannelInfo second;
    second.name.set("Second", StringKind::Plain);
    second.id.fromText("FFEEDDCCBBAA99887766554433221100");
    bed.channels.newChannel(second)->setStatus(ChannelStatus::BROADCAST);
    PushTarget target;
    ASSERT_NE(target.port, 0);

    EXPECT_EQ(pushArrives(1, target.port), R::accepted);
    EXPECT_TRUE(pushLogged(1, loopbackIp, target.port, "OK"));
    // The same host, on that port or another, gets no second reply for that channel meanwhile.
    for (uint16_t port : {target.port, uint16_t(target.port + 1)}) {
        EXPECT_EQ(pushArrives(1, port), R::accepted);
        EXPECT_TRUE(pushLogged(1, loopbackIp, port, "BUSY")) << port;
    }
    EXPECT_EQ(streamSlots(), 1);
    // Another channel for the same host is another reply.
    EXPECT_EQ(pushArrives(2, target.port), R::accepted);
    EXPECT_TRUE(pushLogged(2, loopbackIp, target.port, "OK"));
    EXPECT_EQ(streamSlots(), 2);

    // Once a reply has ended, the host may be pushed to again.
    ASSERT_TRUE(target.closeOne());
    ASSERT_TRUE(waitUntil([&] { return streamSlots() == 1; }));
    pushArrives(1, target.port);
    pushArrives(2, target.port);
    EXPECT_EQ(streamSlots(), 2);
    target.letGo();
}

TEST_F(PushReply, RepliesAreBoundedPerPeerAndInAll)
{
    const int32_t perPeer = bed.table.maxPushRepliesPerPeer();
    const int32_t inAll = bed.table.maxPushReplies();
    ASSERT_LT(perPeer, inAll);
    PushTarget target;
    ASSERT_NE(target.port, 0);
    std::vector<PeerTestBed::Peer*> peers = {peer, &bed.connectPeer(5, HostAddr(ipOf(198, 51, 100, 2), 7144)),
                                             &bed.connectPeer(6, HostAddr(ipOf(198, 51, 100, 3), 7144))};
    // Each push names a host of its own: only the bounds refuse them.
    uint32_t nextHost = ipOf(127, 0, 0, 10);
    int started = 0;
    for (PeerTestBed::Peer* from : peers) {
        for (int32_t i = 0; i <= perPeer; ++i) {
            const uint32_t host = nextHost++;
            pushFrom(*from, 1, host, target.port);
            const bool expected = i < perPeer && started < inAll;
            EXPECT_TRUE(pushLogged(1, host, target.port, expected ? "OK" : "LIMIT")) << i;
            started += expected;
        }
    }
    EXPECT_EQ(started, inAll);
    EXPECT_EQ(streamSlots(), inAll);
    target.letGo();
}

TEST_F(PushReply, RepliesNeverTakeTheSlotsKeptForTheNodesOwnWork)
{
    PushTarget target;
    ASSERT_NE(target.port, 0);
    std::vector<Servent*> taken;
    auto freeSlots = [&] {
        int n = 0;
        for (int32_t i = 0; i < bed.table.size(); ++i) n += bed.table.slot(i).type == Servent::typeNone;
        return n;
    };
    while (freeSlots() > bed.table.pushReserve()) taken.push_back(bed.table.claimSlot());
    EXPECT_EQ(pushArrives(1, target.port), R::accepted);
    EXPECT_TRUE(pushLogged(1, loopbackIp, target.port, "LIMIT"));
    EXPECT_EQ(streamSlots(), 0);

    // The slot let go here is the one the reply takes.
    taken.back()->reset(true);
    taken.pop_back();
    pushArrives(1, target.port);
    EXPECT_TRUE(pushLogged(1, loopbackIp, target.port, "OK"));
    EXPECT_EQ(streamSlots(), 1);
    for (Servent* s : taken) s->reset(true);
    target.letGo();
}

TEST_F(PushReply, OnlyANodeRelayingTheChannelFromHereCountsAsFedFromHere)
{
    UniqueId channel;
    channel.fromText(channelHex.c_str());
    struct Case {
        uint32_t ip;
        const char* agent;
        bool sameChannel;
        bool fed;
    } cases[] = {
        {ipOf(203, 0, 113, 7), "Velmoray/0.119D", true, true},
        {ipOf(203, 0, 113, 7), "Lavf/59.27.100", true, false},  // a player, not a node
        {ipOf(203, 0, 113, 7), "Velmoray/0.119D", false, false},
        {ipOf(192, 0, 2, 1), "Velmoray/0.119D", true, false},  // this node's own address: no telling nodes apart
    };
    PeerNetwork net(bed.context, bed.peers);
    for (const Case& c : cases) {
        Servent& slot = bed.table.slot(9);
        slot.type = Servent::typeStream;
        slot.thread.active = true;
        slot.setSocket(socketFor(HostAddr(c.ip, 40000)));
        slot.setAgent(c.agent);
        UniqueId other;
        other.generate(bed.fake());
        slot.setChannelId(c.sameChannel ? channel : other);
        EXPECT_EQ(net.relaysFromHere(channel, c.ip), c.fed) << c.agent;
        EXPECT_FALSE(net.relaysFromHere(channel, ipOf(203, 0, 113, 8)));
        slot.thread.active = false;
        slot.reset(true);
    }
}

}  // namespace
