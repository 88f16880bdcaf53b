// Two nodes in one process on loopback, joined as peers: the handshake, pings
// and pongs teaching each the other's address, a channel announced on one
// reaching the other's hit list, and a query answered back along its path.

#include <gtest/gtest.h>

#include <string>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "node/MaintenanceThreads.h"
#include "node/Node.h"
#include "peer/PeerConnections.h"
#include "servent/ServentTable.h"
#include "support/FakeServices.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

namespace {

class PeerNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.realSleep = true;  // real threads on real sockets; the clock keeps pace with them
        for (Node* node : {&a, &b}) {
            node->settings.setLogMask(LogSwitches::errorsBit | LogSwitches::networkBit);
            uint16_t port = freePortPair();
            ASSERT_NE(port, 0);
            node->settings.serverPort = port;
            node->settings.forceIP.set("127.0.0.1");
            node->state.ownIP = loopbackIp;
            node->settings.autoConnect = false;
            // Paced as fast as loopback allows; at the default 1000 bits/s a hit takes seconds.
            node->settings.serventBandwidth = 10000000;
            node->settings.lookupHost.set("");
            ASSERT_TRUE(node->maintenance().claimListeners());
            node->maintenance().serverPass();
        }
        for (Node* node : {&a, &b})
            ASSERT_TRUE(waitUntil([&] { return node->maintenance().listener(0)->status == Servent::statusListening; }));
    }

    void TearDown() override
    {
        for (Node* node : {&b, &a}) EXPECT_TRUE(node->stop());
    }

    static Servent* connectedPeer(Node& node, int32_t type)
    {
        for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) {
            Servent& s = node.servents.slot(i);
            if (s.type == type && s.status == Servent::statusConnected) return &s;
        }
        return nullptr;
    }

    // b connects out to a, and both see the connection as CONNECTED.
    void join()
    {
        ASSERT_TRUE(b.peerConnections().openConnection(HostAddr(loopbackIp, a.settings.serverPort), UniqueId(), false));
        ASSERT_TRUE(waitUntil([&] { return connectedPeer(b, Servent::typeOut) && connectedPeer(a, Servent::typeIn); }));
    }

    Channel& broadcastOn(Node& node, const char* name, const char* idHex)
    {
        ChannelInfo info;
        info.name.set(name, StringKind::Plain);
        info.id.fromText(idHex);
        info.bitrate = 64;
        info.contentType = ContentType::MP3;
        Channel* ch = node.channels.newChannel(info);
        ch->setStatus(ChannelStatus::BROADCAST);
        return *ch;
    }

    static bool hasHitList(Node& node, const char* idHex)
    {
        UniqueId id;
        id.fromText(idHex);
        return node.channels.hitLists().hitListById(id);
    }

    FakeServices fake;
    RecordingAppHost recorder;
    Node a{fake, recorder};
    Node b{fake, recorder};
};

TEST_F(PeerNodes, HandshakeThenPingsAndPongsTeachEachNodeTheOthersAddress)
{
    join();
    Servent* out = connectedPeer(b, Servent::typeOut);
    Servent* in = connectedPeer(a, Servent::typeIn);
    EXPECT_STREQ(out->agent, "Velmoray/0.119D");
    EXPECT_STREQ(in->agent, "Velmoray/0.119D");
    // Each side's first ping is answered with the other's listening address.
    EXPECT_TRUE(waitUntil([&] {
        return a.state.hostCache.countHostsOfType(hostServent) == 1 &&
               b.state.hostCache.countHostsOfType(hostServent) == 1;
    }));
    EXPECT_EQ(b.state.hostCache.entryAt(0).address, HostAddr(loopbackIp, a.settings.serverPort));
    HostCacheEntry learnt;
    for (int32_t i = 0; i < HostCache::capacity; ++i)
        if (a.state.hostCache.entryAt(i).type == hostServent) learnt = a.state.hostCache.entryAt(i);
    EXPECT_EQ(learnt.address, HostAddr(loopbackIp, b.settings.serverPort));
    // The connections page's counts of each peer connection.
    EXPECT_TRUE(waitUntil([&] {
        return b.peerConnections().figures(*out).packetsIn >= 2 && a.peerConnections().figures(*in).packetsOut >= 2;
    }));
    const PeerFigures shown = b.peerConnections().figures(*out);
    EXPECT_EQ(shown.normalQueued + shown.priorityQueued, 0);
    EXPECT_GT(fake.stats().total(StatCounters::pongIn), 1u);
    EXPECT_GT(fake.stats().total(StatCounters::accepted), 1u);
}

TEST_F(PeerNodes, AChannelAnnouncedOnOneNodeReachesTheOthersHitList)
{
    const char* id = "0123456789ABCDEF0123456789ABCDEF";
    join();
    Channel& ch = broadcastOn(a, "Loopback FM", id);
    a.channels.announceChannels(nullptr, 1, 7);
    ASSERT_TRUE(waitUntil([&] { return hasHitList(b, id); }));
    ChannelHit hit = b.channels.hitLists().chooseHit(ch.info.id, true, 8);
    EXPECT_EQ(hit.host, HostAddr(loopbackIp, a.settings.serverPort));
    EXPECT_EQ(hit.hops, 1u);
    EXPECT_EQ(hit.index, uint32_t(ch.index));
    ChannelInfo seen;
    ASSERT_TRUE(b.channels.hitLists().hitListById(ch.info.id, &seen));
    EXPECT_STREQ(seen.name.text(), "Loopback FM");
    EXPECT_FALSE(hasHitList(a, id)) << "a node's own announcement does not come back to it";
    ch.stopThread();
}

TEST_F(PeerNodes, AQueryIsAnsweredAlongItsWayBack)
{
    const char* id = "FEDCBA9876543210FEDCBA9876543210";
    join();
    broadcastOn(a, "Answer Radio", id);
    ChannelInfo wanted;
    wanted.id.fromText(id);
    EXPECT_EQ(b.channels.network().sendChannelQuery(wanted), 1);
    ASSERT_TRUE(waitUntil([&] { return hasHitList(b, id); }));
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& line : recorder.lines())
            if (line.second.find("self-hit: 127.0.0.1") != std::string::npos) return true;
        return false;
    }));
}

// b's connect thread bootstraps from a (not a root): the LOOKUP connection
// runs the handshake and the packet loop, a's pong puts a into b's cache, and
// later passes neither drop a from the cache nor open a second connection.
TEST_F(PeerNodes, TheConnectThreadBootstrapsAndKeepsItsBootstrapHostCached)
{
    b.settings.autoConnect = true;
    std::string lookup = "127.0.0.1:" + std::to_string(a.settings.serverPort);
    b.settings.lookupHost.set(lookup.c_str());
    b.state.forceLookup = true;
    b.peerConnections().connectPass(UniqueId());
    ASSERT_TRUE(waitUntil([&] { return connectedPeer(b, Servent::typeLookup) && connectedPeer(a, Servent::typeIn); }));
    ASSERT_TRUE(waitUntil([&] { return b.state.hostCache.seenHostRecently(loopbackIp, hostServent, 60); }));

    for (int i = 0; i < 20; ++i) b.peerConnections().connectPass(UniqueId());
    EXPECT_EQ(b.state.hostCache.entryAt(0).address, HostAddr(loopbackIp, a.settings.serverPort));
    EXPECT_EQ(b.state.hostCache.countHostsOfType(hostServent), 1);
    EXPECT_EQ(b.servents.countActive(Servent::typeOut), 0);
    EXPECT_EQ(a.servents.countActive(Servent::typeIn), 1);
    EXPECT_NE(connectedPeer(b, Servent::typeLookup), nullptr);
}

TEST_F(PeerNodes, ARootWithEnoughConnectionsHandsABootstrappingPeerHostsAndSteersIt)
{
    a.settings.isRoot = true;
    a.settings.minConnected = 0;  // already enough: newcomers get the pong-only loop
    a.settings.rootMsg.set("Root says hi", StringKind::Plain);
    a.channels.maxBroadcastTTL = 4;
    // On loopback at a port held closed: b may go on to try the hosts it is handed.
    const uint16_t closed = freeLoopbackPort();
    ASSERT_NE(closed, 0);
    for (int i = 1; i <= 3; ++i)
        a.state.hostCache.rememberHost(HostAddr(ipOf(127, 0, 0, uint8_t(10 + i)), closed), hostServent, 0, UniqueId());

    Servent* slot = b.servents.claimSlot();
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(slot->startOutgoing(HostAddr(loopbackIp, a.settings.serverPort), Servent::typeLookup));

    // The root's pongs name its cached hosts; the peer takes them as answers to its own ping.
    EXPECT_TRUE(waitUntil([&] { return b.state.hostCache.countHostsOfType(hostServent) >= 3; }));
    EXPECT_STREQ(b.settings.rootMsg.get().text(), "Root says hi");
    EXPECT_EQ(b.channels.maxBroadcastTTL, 4);
    // The root ends the connection at the peer's pong to its ping, and the peer
    // reads the close at once (not at its next ping), so its bootstrap slot is free.
    EXPECT_TRUE(waitUntil([&] { return a.servents.countActive(Servent::typeIn) == 0; }));
    EXPECT_TRUE(waitUntil([&] { return b.servents.countActive(Servent::typeLookup) == 0; }));
    bool closeRead = false;
    for (const auto& line : recorder.lines()) closeRead |= line.second == "Servent closed: Closed on read";
    EXPECT_TRUE(closeRead);
    bool sentPongs = false;
    for (const auto& line : recorder.lines())
        if (line.second.rfind("Sent 8 pongs to 127.0.0.1:", 0) == 0) sentPongs = true;
    EXPECT_TRUE(sentPongs);
}

}  // namespace
