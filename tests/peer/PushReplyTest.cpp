// A push for one of this node's hits, as the packet pipeline takes it: a free
// slot connects out to the asker, says "GIV" and sends the channel's relay
// stream once the asker has made its request.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "formats/HttpStream.h"
#include "net/TcpSocket.h"
#include "peer/PacketPipeline.h"
#include "peer/PeerNetwork.h"
#include "settings/ServentManager.h"
#include "PeerTestBed.h"
#include "support/FreePort.h"

namespace {

using R = PacketResult;

const std::string channelHex = "00112233445566778899AABBCCDDEEFF";

class PushReply : public ::testing::Test {
protected:
    PushReply()
    {
        bed.manager.ownIP = ipOf(192, 0, 2, 1);
        bed.manager.firewallState = ServentManager::firewallOn;
        peer = &bed.connectPeer(4, HostAddr(ipOf(198, 51, 100, 1), 7144));
        ourHit = peerPacket(bed.fake(), NetPacket::functionHit, "", 5, 0);
        bed.manager.originatedIds.add(ourHit.id, bed.fake().getTime());

        ChannelInfo info;
        info.name.set("Jazz Lounge", StringKind::Plain);
        info.id.fromText(channelHex.c_str());
        Channel* ch = bed.channels.newChannel(info);
        ch->setStatus(ChannelStatus::BROADCAST);
    }
    // A push reply's thread ends on its own once its asker has gone.
    ~PushReply() override { EXPECT_TRUE(waitUntil([&] { return noStreamSlot(); })); }

    // A push for our hit asking for channel index to be sent to 127.0.0.1:port.
    R pushArrives(uint8_t index, uint16_t port)
    {
        std::string payload(reinterpret_cast<const char*>(ourHit.id.id), 16);
        payload += std::string(1, char(index)) + std::string(3, '\0') + std::string("\x7f\0\0\x01", 4);
        payload += std::string(1, char(port & 0xFF)) + char(port >> 8);
        peer->session->packet.copyFrom(peerPacket(bed.fake(), NetPacket::functionPush, payload, 5, 1));
        return processPacket(*peer->session);
    }

    bool noStreamSlot()
    {
        for (int32_t i = 0; i < ServentTable::defaultSlots; ++i)
            if (bed.table.slot(i).type == Servent::typeStream) return false;
        return true;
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
    PeerNetwork net(bed.context);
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
