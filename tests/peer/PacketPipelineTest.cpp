// The packet pipeline on a node with a few connected peers on memory sockets:
// what each packet kind does, the TTL and hop limits, duplicates, and where
// broadcasts and routes go.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "core/IdList.h"
#include "core/StatCounters.h"
#include "formats/XmlNode.h"
#include "peer/HitReader.h"
#include "peer/PacketPipeline.h"
#include "peer/PeerSlots.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "PeerTestBed.h"
#include "support/FreePort.h"

namespace {

using R = PacketResult;

// The local channel and the remote hits share this id, so a test can have both speak of the same
// channel.
const std::string channelHex = "00112233445566778899AABBCCDDEEFF";

// No packet loop runs here. A test puts a packet straight into a peer's session, and whatever the
// node sends waits in the sessions' queues until bed.drain takes it out. Draining matters beyond
// reading the output: an outgoing packet counts as carried by a connection only once it has left
// that queue, and routing depends on it.
class Pipeline : public ::testing::Test {
protected:
    Pipeline()
    {
        // A ping is answered only if the node knows its own address and isn't firewalled, so both
        // are set for all tests.
        bed.state.ownIP = ipOf(192, 0, 2, 1);
        bed.state.firewallState = NodeSettings::firewallOff;
        for (int i = 0; i < 3; ++i) peers[i] = &bed.connectPeer(i + 4, HostAddr(ipOf(198, 51, 100, i + 1), 7144));
    }

    // The packet as it arrives on peer n; gives the pipeline's result.
    R arrive(int n, const NetPacket& packet)
    {
        // The pipeline works on the session's own packet and changes its TTL and hops. The copy
        // leaves the test's packet as it was, so the same one can arrive again on another
        // connection.
        peers[n]->session->packet.copyFrom(packet);
        return processPacket(*peers[n]->session);
    }
    NetPacket packet(uint8_t function, const std::string& payload, uint8_t ttl = 5, uint8_t hops = 1, uint32_t version = 0)
    {
        return peerPacket(bed.fake(), function, payload, ttl, hops, version);
    }
    // The text of a query follows two leading bytes and ends with a zero byte.
    NetPacket textQuery(const std::string& text, uint8_t ttl = 5)
    {
        return packet(NetPacket::functionQuery, std::string(2, '\0') + text + std::string(1, '\0'), ttl);
    }
    // The id is fixed, so a test should call this once. The bitrate of 128 is what the busy test
    // counts with.
    Channel& playingChannel(const char* name)
    {
        ChannelInfo info;
        info.name.set(name, StringKind::Plain);
        info.id.fromText(channelHex.c_str());
        info.bitrate = 128;
        Channel* ch = bed.channels.newChannel(info);
        ch->setStatus(ChannelStatus::BROADCAST);
        return *ch;
    }
    // A hit from another node for the channel, announcing it or answering query.
    NetPacket remoteHit(const NetPacket* query, uint8_t ttl = 5, const char* xmlAttrs = nullptr)
    {
        XmlNode element("channel name=\"Remote\" id=\"%s\" bitrate=\"96\" uptime=\"321\" skips=\"2\"%s", channelHex.c_str(),
                        xmlAttrs ? xmlAttrs : "");
        HitChannel record{3, 96, 12, &element};
        std::unique_ptr<XmlNode> servent = NetPacket::makeServentElement(90);
        NetPacket hit;
        // The hit is made with the elsewhere list and not the node's originatedIds, because a push
        // for an id in that list is taken as meant for this node. The three flags are push, busy
        // and stable, so this host is firewalled, has room and is stable.
        EXPECT_TRUE(hit.makeHit(bed.fake(), HostAddr(ipOf(203, 0, 113, 50), 7144), &record, 1, query, {true, false, true},
                                ttl, *servent, elsewhere));
        hit.hops = 1;
        return hit;
    }
    // Totals run on through a test, so a loop over cases has to compare with the value before each
    // case.
    uint32_t counter(int index) { return bed.fake().stats().total(index); }

    PeerTestBed bed;
    PeerTestBed::Peer* peers[3] = {};
    IdList elsewhere{500};  // ids other nodes originated
};

// Versions 4475 to 4510 pass, both ends included; the cases stand on each side of both edges. A
// refused packet gets no answer and raises the counter named old, even when its version lies above
// the window.
TEST_F(Pipeline, OnlyPacketVersionsInTheWindowAreHandled)
{
    const struct {
        uint32_t version;
        R result;
    } cases[] = {{4474, R::badVersion}, {4475, R::broadcast}, {4510, R::broadcast}, {4511, R::badVersion}};
    for (const auto& c : cases) {
        uint32_t old = counter(StatCounters::old);
        EXPECT_EQ(arrive(0, packet(NetPacket::functionPing, "", 5, 1, c.version)), c.result) << c.version;
        bool answered = !bed.drain(*peers[0]).empty();
        EXPECT_EQ(answered, c.result != R::badVersion) << c.version;
        EXPECT_EQ(counter(StatCounters::old) - old, c.result == R::badVersion ? 1u : 0u);
        bed.drain(*peers[1]);
        bed.drain(*peers[2]);
    }
}

// What counts is the TTL left after this hop, which must be 1 to 10. A query with 11 goes on with
// 10, one with 12 stops, and 1 stops because nothing is left. The answer is made before that
// decision, so all six cases get their hit.
TEST_F(Pipeline, AQueryIsAnsweredWhateverItsTtlButTravelsOnlyWithinTheLimits)
{
    playingChannel("Jazz Lounge");
    const struct {
        uint8_t ttl;
        R result;
    } cases[] = {{1, R::dead}, {12, R::dead}, {0, R::dead}, {3, R::broadcast}, {10, R::broadcast}, {11, R::broadcast}};
    for (const auto& c : cases) {
        NetPacket q = textQuery("jazz", c.ttl);
        EXPECT_EQ(arrive(0, q), c.result) << int(c.ttl);
        std::vector<SentPacket> reply = bed.drain(*peers[0]);
        ASSERT_EQ(reply.size(), 1u) << int(c.ttl);
        EXPECT_EQ(reply[0].function, NetPacket::functionHit);
        EXPECT_EQ(reply[0].ttl, 2) << "the hit travels back the query's hops";
        // The last 16 bytes of a hit are the id of the query it answers, which is how the nodes on
        // the way back find the asker.
        EXPECT_EQ(reply[0].payload.substr(reply[0].payload.size() - 16), std::string(reinterpret_cast<const char*>(q.id.id), 16));
        std::vector<SentPacket> onward = bed.drain(*peers[1]);
        EXPECT_EQ(onward.size(), c.result == R::broadcast ? 1u : 0u) << int(c.ttl);
        if (!onward.empty()) {
            EXPECT_EQ(onward[0].ttl, c.ttl - 1);
            EXPECT_EQ(onward[0].hops, 2);
        }
        bed.drain(*peers[2]);
    }
    // A ping that has travelled 10 hops is answered but goes no further.
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPing, "", 5, 10)), R::dead);
    EXPECT_EQ(bed.drain(*peers[0]).size(), 1u);
    EXPECT_TRUE(bed.drain(*peers[1]).empty());
}

TEST_F(Pipeline, TextAndXmlQueriesFindChannelsByIdNameOrDescription)
{
    Channel& ch = playingChannel("Jazz Lounge");
    EXPECT_EQ(arrive(0, textQuery(channelHex)), R::broadcast);
    EXPECT_TRUE(bed.logged("query STR: " + channelHex + " : found 1"));
    EXPECT_EQ(bed.drain(*peers[0]).size(), 1u);

    // No channel matches, so no hit comes back, but the query is still passed on; the copies have
    // to be drained before the next part.
    arrive(0, textQuery("Classical"));
    EXPECT_TRUE(bed.drain(*peers[0]).empty());
    for (auto* p : peers) bed.drain(*p);

    // The query is built from the channel's own details, so it must find that channel.
    std::unique_ptr<XmlNode> element = ch.infoCopy().makeQueryElement();
    NetPacket xmlQuery;
    ASSERT_TRUE(xmlQuery.makeQuery(bed.fake(), nullptr, element.get(), 4));
    xmlQuery.hops = 1;
    EXPECT_EQ(arrive(1, xmlQuery), R::broadcast);
    EXPECT_TRUE(bed.loggedContaining(" : found 1"));
    std::vector<SentPacket> reply = bed.drain(*peers[1]);
    ASSERT_EQ(reply.size(), 1u);
    // The space in the name is written as a character reference inside the XML attribute, so a
    // search for the plain name would fail here.
    EXPECT_NE(reply[0].payload.find("<channel name=\"Jazz&#x20;Lounge\" id=\"" + channelHex + "\""), std::string::npos);

    // Malformed XML ends the connection's loop (the caller logs it).
    NetPacket broken = packet(NetPacket::functionQuery, std::string(3, '\0') + "<?xml ?></channel>", 5);
    EXPECT_THROW(arrive(2, broken), StreamException);
}

// A relay asking a host that can take no further stream gets 503 and must try
// another: the busy flag of the answer tells it before it asks, counting the
// streams admitted and the room left for the channel's bitrate.
TEST_F(Pipeline, AQueryAnswerIsBusyWhenTheNodeHasNoRoomForTheChannel)
{
    Channel& ch = playingChannel("Jazz Lounge");  // 128 kbit/s
    // A limit of 0 means no limit. The channel needs 128 kbit/s: with 128 of 256 admitted it fits
    // exactly, while 192 + 128 = 320 is too much. For stream and relay counts, reaching the limit
    // is already enough: 2 of 2 streams or 1 of 1 relays makes the node busy.
    struct Case {
        const char* what;
        int32_t maxBitrate, admittedKbits, maxStreams, admittedStreams, perChannel, relays;
        bool busy;
    } cases[] = {
        {"room for one more", 256, 128, 0, 1, 0, 1, false},
        {"bitrate taken by streams just admitted", 256, 192, 0, 2, 0, 0, true},
        {"no bitrate limit", 0, 1024, 0, 8, 0, 8, false},
        {"streams admitted reach the limit", 0, 0, 2, 2, 0, 0, true},
        {"channel feeds its most relays", 0, 0, 0, 0, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets all six values, so nothing carries over from the case before.
        bed.manager.maxBitrate = c.maxBitrate;
        bed.manager.maxStreams = c.maxStreams;
        bed.table.admittedKbits = c.admittedKbits;
        bed.table.admittedStreams = c.admittedStreams;
        bed.channels.maxStreamsPerChannel = c.perChannel;
        ch.relays = c.relays;
        arrive(0, textQuery("jazz"));
        std::vector<SentPacket> reply = bed.drain(*peers[0]);
        ASSERT_EQ(reply.size(), 1u);
        // HitReader works on a packet, while a drained reply is only a function and a payload, so
        // the packet is put together again. The length must match the payload, as the trailer is
        // found near its end.
        NetPacket answer;
        answer.function = reply[0].function;
        answer.length = uint32_t(reply[0].payload.size());
        std::memcpy(answer.data, reply[0].payload.data(), reply[0].payload.size());
        HitReader reader(answer);
        const HitTrailer trailer = reader.readTrailer();
        // One mask bit says whether the flag bit of the same value means anything, so both are
        // checked: a clear busy flag tells the asker something only if its mask bit is set.
        EXPECT_TRUE(trailer.enableMask & 0x04);
        EXPECT_EQ((trailer.flags & 0x04) != 0, c.busy);
        bed.drain(*peers[1]);
        bed.drain(*peers[2]);
    }
    bed.table.admittedKbits = 0;
    bed.table.admittedStreams = 0;
}

TEST_F(Pipeline, ASecondCopyOnAnotherConnectionIsADuplicateButPongsSharingAnIdAreNot)
{
    playingChannel("Jazz Lounge");
    NetPacket q = textQuery("jazz");
    EXPECT_EQ(arrive(0, q), R::broadcast);
    EXPECT_EQ(bed.drain(*peers[0]).size(), 1u);
    // Peer 1 hasn't read its broadcast copy yet; the query is a duplicate because the node has
    // already handled it from peer 0.
    EXPECT_EQ(arrive(1, q), R::duplicate);
    EXPECT_EQ(counter(StatCounters::duplicate), 1u);
    // Peer 1 only has the broadcast copy from peer 0, no answer of its own.
    std::vector<SentPacket> toOne = bed.drain(*peers[1]);
    ASSERT_EQ(toOne.size(), 1u);
    EXPECT_EQ(toOne[0].function, NetPacket::functionQuery);

    // Pongs answering one ping share its id: each is handled (routed back to the ping's path).
    for (auto* p : peers) bed.drain(*p);
    // The ping comes from peer 2 and goes out on peer 0, so pongs arriving on peer 0 must travel
    // back to peer 2. Peer 1's copy is left in its queue on purpose, so that peer 1 doesn't count
    // as a carrier.
    NetPacket ping = packet(NetPacket::functionPing, "", 5, 1);
    arrive(2, ping);
    bed.drain(*peers[2]);  // this node's own pong
    // The ping's broadcast copy goes out on peer 0 only, which marks the ping as carried there.
    bed.drain(*peers[0]);
    for (int i = 1; i <= 2; ++i) {
        NetPacket pong;
        NetPacket answered = ping;
        answered.hops = 2;
        pong.makePong(HostAddr(ipOf(203, 0, 113, i), 7144), false, answered, 0, 0);
        pong.hops = 1;
        // The second pong has the same id as the first. If pongs went through the duplicate check,
        // it would be lost and a ping could bring back just one host.
        EXPECT_EQ(arrive(0, pong), R::route) << i;
        std::vector<SentPacket> back = bed.drain(*peers[2]);
        ASSERT_EQ(back.size(), 1u) << "back to where the ping came from";
        EXPECT_EQ(back[0].function, NetPacket::functionPong);
    }
    std::vector<SentPacket> toOther = bed.drain(*peers[1]);
    ASSERT_EQ(toOther.size(), 1u) << "a route reaches only connections that carried the ping";
    EXPECT_EQ(toOther[0].function, NetPacket::functionPing);
}

TEST_F(Pipeline, PongsFeedTheHostCacheOnlyWhenTheyAnswerThisNodesPing)
{
    std::string nobody(14, '\0');
    // No connection has carried a ping with this id and the node didn't send one, so the pong has
    // nowhere to go.
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPong, nobody)), R::discard);

    NetPacket ours = packet(NetPacket::functionPing, "", 2, 0);
    // This entry is what makes the ping the node's own; with it the pong is accepted here and not
    // passed on to other peers.
    bed.state.originatedIds.add(ours.id, bed.fake().getTime());
    ours.hops = 1;
    NetPacket pong;
    pong.makePong(HostAddr(ipOf(203, 0, 113, 77), 7200), true, ours, 3, 4000);
    pong.hops = 1;
    EXPECT_EQ(arrive(1, pong), R::accepted);
    EXPECT_EQ(bed.state.hostCache.countHostsOfType(hostServent), 1);
    EXPECT_EQ(bed.state.hostCache.entryAt(0).address, HostAddr(ipOf(203, 0, 113, 77), 7200));
    // The network id is that of the connection the pong came in on.
    EXPECT_TRUE(bed.state.hostCache.entryAt(0).networkID.equals(peers[1]->slot->networkID));
    for (auto* p : peers) EXPECT_TRUE(bed.drain(*p).empty());
}

TEST_F(Pipeline, APingIsAnsweredWithThisNodesAddressOnlyWhenItCanBeReached)
{
    playingChannel("Jazz Lounge");
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPing, "", 5, 2)), R::broadcast);
    std::vector<SentPacket> pong = bed.drain(*peers[0]);
    ASSERT_EQ(pong.size(), 1u);
    // The ping arrives with 2 hops and is counted as 3, so the pong gets just enough TTL for the
    // way back.
    EXPECT_EQ(pong[0].ttl, 3);
    // The port is stored low byte first, e8 1b being 0x1be8 or 7144, and the address high byte
    // first, 192.0.2.1. The channel count follows in four bytes, low byte first.
    EXPECT_EQ(pong[0].payload.substr(0, 10), std::string("\xe8\x1b\xc0\x00\x02\x01\x01\x00\x00\x00", 10))
        << "port, address and one channel in use";
    EXPECT_TRUE(bed.logged("pong out"));
    EXPECT_EQ(bed.drain(*peers[1]).size(), 1u);

    bed.state.firewallState = NodeSettings::firewallOn;
    arrive(0, packet(NetPacket::functionPing, "", 5, 2));
    EXPECT_TRUE(bed.drain(*peers[0]).empty());
    bed.state.firewallState = NodeSettings::firewallOff;
    // An address of 0 stands for one not yet known; a pong with it would give other nodes a host
    // they can't reach.
    bed.state.ownIP = 0;
    arrive(0, packet(NetPacket::functionPing, "", 5, 2));
    EXPECT_TRUE(bed.drain(*peers[0]).empty());
}

TEST_F(Pipeline, AnnouncedHitsAreStoredWithTheirFlagsAndBroadcast)
{
    NetPacket hit = remoteHit(nullptr);
    EXPECT_EQ(arrive(0, hit), R::broadcast);
    UniqueId id;
    id.fromText(channelHex.c_str());
    ChannelHit stored;
    // The hit is copied out inside the callback, so the checks below work on their own value and
    // not on the list. The call returns false if there is no list for this id.
    ASSERT_TRUE(bed.channels.hitLists().withHitList(id, [&](HitList& list) { stored = list.chooseHit(true, 8); }));
    EXPECT_EQ(stored.host, HostAddr(ipOf(203, 0, 113, 50), 7144));
    EXPECT_EQ(stored.index, 3u);
    // The hit was sent with 1 hop, and its arrival here counts as one more.
    EXPECT_EQ(stored.hops, 2u);
    EXPECT_EQ(stored.listeners, 12);
    EXPECT_EQ(stored.uptime, 321u);
    EXPECT_EQ(stored.skips, 2u);
    EXPECT_EQ(stored.firewalled, 1);
    EXPECT_EQ(stored.busy, 0);
    EXPECT_EQ(stored.stable, 1);
    EXPECT_STREQ(stored.agent, "Velmoray/0.119D");
    EXPECT_EQ(stored.preview, 90);
    EXPECT_EQ(stored.hitPacketId, hit.id);
    // The flags add up bit by bit: 0x01 for push, 0x08 for stable and 0x20 for broadcast make
    // 0x29. The same hit as an answer to a query shows 0x09.
    EXPECT_TRUE(bed.loggedContaining("broadcast-hit: 203.0.113.50 0x29 Push,Stable,Broadcast, 1 chan"));
    EXPECT_EQ(bed.drain(*peers[1]).size(), 1u);
    EXPECT_EQ(bed.drain(*peers[2]).size(), 1u);
    EXPECT_TRUE(bed.drain(*peers[0]).empty()) << "never back to its origin";
}

TEST_F(Pipeline, HitsAnsweringQueriesAreAcceptedWhenOursAndRoutedOtherwise)
{
    NetPacket ourQuery = textQuery("x");
    bed.state.originatedIds.add(ourQuery.id, bed.fake().getTime());
    // Accepted means the hit has reached the node that asked, so no peer gets a copy.
    EXPECT_EQ(arrive(0, remoteHit(&ourQuery)), R::accepted);
    EXPECT_TRUE(bed.loggedContaining("self-hit: 203.0.113.50 0x09 Push,Stable, 1 chan"));
    for (auto* p : peers) EXPECT_TRUE(bed.drain(*p).empty());

    // Someone else's query came in on peer 2 (its copies for the others are
    // still queued, so not carried yet); its answer goes back there alone.
    NetPacket theirQuery = textQuery("y");
    arrive(2, theirQuery);
    EXPECT_EQ(arrive(0, remoteHit(&theirQuery)), R::route);
    std::vector<SentPacket> back = bed.drain(*peers[2]);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].function, NetPacket::functionHit);
    std::vector<SentPacket> toOne = bed.drain(*peers[1]);
    ASSERT_EQ(toOne.size(), 1u);
    EXPECT_EQ(toOne[0].function, NetPacket::functionQuery);
    // The accepted hit isn't counted as routed, so the total is 1 after two hits.
    EXPECT_EQ(counter(StatCounters::routed), 1u);
}

TEST_F(Pipeline, HitsWithoutUsableXmlAreDiscardedAndMalformedOnesEndTheConnection)
{
    std::string header = std::string("\x01\x90\x1b\xcb\x00\x71\x32\x01\0\0\0", 11);
    // The record holds channel index 3, bitrate 0x60 or 96 and 12 listeners, low byte first, then
    // an empty name ended by its zero byte. The XML is expected after that.
    std::string record = std::string("\x03\0\0\0\x60\0\x0c\0", 8) + std::string(1, '\0');
    NetPacket noXml = packet(NetPacket::functionHit, header + record + "plain text" + std::string(1, '\0'));
    EXPECT_EQ(arrive(0, noXml), R::discard);
    EXPECT_TRUE(bed.logged("Missing XML data"));
    EXPECT_EQ(bed.channels.hitLists().countHitLists(), 0);

    NetPacket broken = packet(NetPacket::functionHit, header + record + "<?xml ?></channel>" + std::string(1, '\0'));
    // The error leaves processPacket as an exception, unlike the hit without XML, which gives a
    // result and lets the connection go on.
    EXPECT_THROW(arrive(1, broken), StreamException);
}

TEST_F(Pipeline, UnderFlowControlWhatWouldBeBroadcastIsDropped)
{
    bed.manager.useFlowControl = true;
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(peers[0]->session->queuePacket(packet(NetPacket::functionQuery, "q", 5, 1), false));
    // The 18th finds the queue 53% full: flow control turns on and refuses it (no nearer than the rest).
    EXPECT_FALSE(peers[0]->session->queuePacket(packet(NetPacket::functionQuery, "q", 5, 1), false));
    ASSERT_TRUE(peers[0]->session->queue.flowControl());
    // It is the queue of the connection the ping came from that decides: peer 0 is under flow
    // control, so its ping isn't spread, although peers 1 and 2 have room.
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPing, "", 5, 1)), R::drop);
    EXPECT_EQ(counter(StatCounters::dropped), 1u);
    EXPECT_EQ(peers[0]->session->queue.priorityQueued(), 1u) << "the ping is still answered";
    EXPECT_TRUE(bed.drain(*peers[1]).empty());
    // The other connections keep forwarding.
    EXPECT_EQ(arrive(1, packet(NetPacket::functionPing, "", 5, 1)), R::broadcast);
    EXPECT_EQ(bed.drain(*peers[2]).size(), 1u);
}

TEST_F(Pipeline, PushesForThisNodesHitsAreAcceptedAndOthersRouted)
{
    NetPacket ourHit = packet(NetPacket::functionHit, "", 5, 0);
    bed.state.originatedIds.add(ourHit.id, bed.fake().getTime());
    // The asker is a loopback port nobody listens on: the push reply that an
    // accepted push starts fails to connect (PushReplyTest follows one through).
    const uint16_t closed = freeLoopbackPort();
    const std::string asker = "127.0.0.1:" + std::to_string(closed);
    // A push holds the 16-byte id of the hit, the channel index in four bytes low byte first, the
    // asker's address high byte first and the port low byte first.
    std::string push(reinterpret_cast<const char*>(ourHit.id.id), 16);
    push += std::string("\x05\0\0\0\x7f\0\0\x01", 8) + char(closed & 0xFF) + char(closed >> 8);
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPush, push)), R::accepted);
    // Accepted says that the push was meant for this node, not that it worked: there is no channel
    // with index 5, and the result is still accepted.
    EXPECT_TRUE(bed.logged("push 0x5 to " + asker + ": Not found"));

    playingChannel("Jazz Lounge");  // index 1
    // Byte 16 follows the id and is the low byte of the index, so this changes 5 to 1.
    push[16] = 1;
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPush, push)), R::accepted);
    EXPECT_TRUE(bed.logged("push: 0x1 to " + asker + ": OK"));

    // A push for a hit that came through peer 1 goes back that way.
    NetPacket theirHit = remoteHit(nullptr);
    // The arrival ties the hit's id to peer 1, and the push below finds its way back by that id.
    arrive(1, theirHit);
    std::string routed(reinterpret_cast<const char*>(theirHit.id.id), 16);
    routed += push.substr(16);
    EXPECT_EQ(arrive(0, packet(NetPacket::functionPush, routed)), R::route);
    EXPECT_TRUE(bed.logged("push: 0x1 to " + asker + ": ROUTE"));
    std::vector<SentPacket> back = bed.drain(*peers[1]);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].function, NetPacket::functionPush);
    std::vector<SentPacket> toTwo = bed.drain(*peers[2]);
    ASSERT_EQ(toTwo.size(), 1u) << "only the hit's broadcast copy";
    EXPECT_EQ(toTwo[0].function, NetPacket::functionHit);
}

// Function 0x33 is 51 in decimal. TTL and hops are logged after this hop was counted, so a packet
// sent with 5 and 1 shows 4 and 2. Version 0x119D is 4509, inside the accepted window.
TEST_F(Pipeline, UnknownFunctionsAreDiscardedAndEveryPacketIsLogged)
{
    EXPECT_EQ(arrive(0, packet(0x33, "abc")), R::discard);
    EXPECT_TRUE(bed.logged("packet: 51"));
    EXPECT_TRUE(bed.loggedContaining("packet in: UNKNOWN-DISCARD, 3 bytes, 2 hops, 4 ttl, v0119d from 198.51.100.1:7144"));
    EXPECT_EQ(counter(StatCounters::discarded), 1u);
    std::array<AgentVersion, NodeState::maxAgentVersions> versions;
    ASSERT_EQ(bed.state.copyAgentVersions(versions), 1);
    EXPECT_EQ(versions[0].version, 0x119Du);
}

// The value returned by broadcast is the number of connections that took the packet. Each step
// uses a packet with a new id, because a peer that has already carried an id is skipped.
TEST_F(Pipeline, FanOutSkipsTheOriginStreamsOtherNetworksAndWhoeverSawThePacket)
{
    NetPacket p = packet(NetPacket::functionQuery, std::string("\0\0z\0", 4), 4, 1);
    // TTL 0 goes nowhere.
    NetPacket spent = p;
    spent.ttl = 0;
    EXPECT_EQ(bed.peers.slots.broadcast(spent, nullptr), 0);

    peers[1]->session->peerSlot.seenPacketIds.add(p.id, bed.fake().getTime());
    // Peer 0 is the source and peer 1 has seen the id, which leaves peer 2.
    EXPECT_EQ(bed.peers.slots.broadcast(p, peers[0]->slot), 1);
    EXPECT_EQ(bed.drain(*peers[2]).size(), 1u);

    UniqueId other;
    other.fromText("FFEEDDCCBBAA99887766554433221100");
    peers[2]->slot->networkID = other;
    NetPacket q = packet(NetPacket::functionQuery, std::string("\0\0z\0", 4), 4, 1);
    EXPECT_EQ(bed.peers.slots.broadcast(q, peers[0]->slot), 1) << "only peer 1 is of the source's network";
    // Without a source every network is reached.
    NetPacket r = packet(NetPacket::functionQuery, std::string("\0\0z\0", 4), 4, 1);
    EXPECT_EQ(bed.peers.slots.broadcast(r, nullptr), 3);
    peers[2]->slot->networkID.clear();

    peers[1]->slot->type = Servent::typeStream;
    NetPacket s = packet(NetPacket::functionQuery, std::string("\0\0z\0", 4), 4, 1);
    // Peer 1 now counts as a stream connection, which carries no packets of this kind, so two of
    // the three are left.
    EXPECT_EQ(bed.peers.slots.broadcast(s, nullptr), 2);
    peers[1]->slot->type = Servent::typeIn;
}

}  // namespace
