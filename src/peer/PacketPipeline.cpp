/*
 * Takes one received peer packet from its first checks to its final count. processPacket screens
 * version and duplicates, handlePacket ages the packet and picks a handler by function, and the
 * handler does the local work and returns an outcome. That outcome decides whether the packet is
 * broadcast, routed by routeId or ends here. For pongs, pushes and solicited hits the node's
 * originatedIds list makes the choice: a listed ID ends the journey, an unlisted one sends the
 * packet on. Malformed XML throws through the whole path, skipping the counters and the closing
 * log line.
 */
#include "peer/PacketPipeline.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "channel/Channel.h"
#include "channel/ChannelHit.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/StatCounters.h"
#include "core/SystemServices.h"
#include "formats/XmlDocument.h"
#include "peer/ChannelHitPacket.h"
#include "peer/HitReader.h"
#include "peer/PeerSession.h"
#include "peer/PeerSlots.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

using R = PacketResult;


// Address and flag texts of the network lines cost more than handling most
// packets, so they are made only while that log is on.
bool networkLogOn() { return logSwitches().allows(LogSwitches::networkBit); }

// Parses XML that a packet carries (not zero-terminated). Malformed XML
// throws, which ends the connection.
void parseXml(const TextView& text, XmlDocument& doc) { doc.readText(text.data, text.length); }

// Answers with a pong when this node knows its own address, is not marked as firewalled and has
// room for incoming connections. The ping is broadcast further whether or not it was answered.
R handlePing(PeerSession& s, NetPacket& packet)
{
    NodeContext& node = s.node;
    NodeSettings& sm = node.settings;
    HostAddr peer = s.slot.remoteHost();
    logNetworkMessage("ping: from %d.%d.%d.%d : %02x%02x%02x%02x", peer.octet(0), peer.octet(1), peer.octet(2),
                      peer.octet(3), packet.id.id[0], packet.id.id[1], packet.id.id[2], packet.id.id[3]);

    HostAddr own = node.state.ownHost();
    int32_t maxIncoming = sm.maxIncoming;
    bool reachable = node.state.firewallState.load(std::memory_order_relaxed) != NodeSettings::firewallOn;
    // A maxIncoming of 0 means no limit, so the connections are not even counted then.
    bool room = maxIncoming == 0 || node.servents.countConnected(Servent::typeIn) <= maxIncoming;
    if (own.isSet() && reachable && room) {
        NetPacket pong;
        pong.makePong(own, true, packet, uint32_t(node.channels.countChannels()), node.servents.streamOutputRate(false));
        if (s.queuePacket(pong, true)) logNetworkMessage("pong out");
    }
    return R::broadcast;
}

// A pong keeps the ID of its ping, so an ID in originatedIds marks an answer to this node and its
// host goes into the cache. Any other pong is routed on under its own packet ID, which
// handlePacket has already put in routeId.
R handlePong(PeerSession& s, NetPacket& packet)
{
    PongPayload pong = packet.readPong();
    if (networkLogOn()) {
        HostText announced(pong.host);
        HostText via(s.slot.remoteHost());
        logNetworkMessage("pong: %s via %s", announced.text, via.text);
    }
    if (!pong.host.isSet()) return R::discard;  // addresses on the wire are numbers
    if (s.node.state.originatedIds.contains(packet.id)) {
        s.node.state.hostCache.rememberHost(pong.host, hostServent, s.node.sys.getTime(), s.slot.networkID);
        return R::accepted;
    }
    return R::route;
}

// The target ID is that of the hit being followed up, and makeHit adds the ID of a hit it builds
// to originatedIds. A listed target therefore means a channel of this node; otherwise the push
// travels on.
R handlePush(PeerSession& s, NetPacket& packet, UniqueId& routeId)
{
    NodeContext& node = s.node;
    PushPayload push = packet.readPush();
    HostText host(push.host);
    unsigned index = push.channelIndex;
    if (!node.state.originatedIds.contains(push.targetId)) {
        logNetworkMessage("push: 0x%x to %s: ROUTE", index, host.text);
        // Routing follows the hit's ID, not the push's own: the push has a new ID that says
        // nothing about where the hit came from.
        routeId = push.targetId;
        return R::route;
    }
    Channel* ch = node.channels.channelByIndex(int32_t(push.channelIndex));
    if (!ch) {
        logNetworkMessage("push 0x%x to %s: Not found", index, host.text);
    } else if (ch->isFull() || atLimit(node.servents.countStreams(false), node.settings.maxStreams)) {
        logNetworkMessage("push: 0x%x to %s: FULL", index, host.text);
    } else {
        // A push names any host it likes: the slot table bounds how many
        // replies may run, so nobody can aim this node's connections at a
        // third party or take the slots its own work needs.
        ServentTable::PushRefusal why;
        // A null slot is a refusal, and why is read only in that case.
        Servent* slot = node.servents.claimPushSlot(push.host, int32_t(push.channelIndex), s.slot.remoteHost(), why);
        if (!slot) {
            logNetworkMessage("push: 0x%x to %s: %s", index, host.text,
                              why == ServentTable::PushRefusal::samePush ? "BUSY" : "LIMIT");
        } else {
            logNetworkMessage("push: 0x%x to %s: OK", index, host.text);
            // It connects out on this servent's thread, as a push is answered at once.
            slot->setNetworkID(node.settings.networkID);
            slot->startPushReply(push.host, int32_t(push.channelIndex), push.targetId);
        }
    }
    // Accepted even when the channel was missing, full or refused: the push was meant for this
    // node, so no other node should get it.
    return R::accepted;
}

// Matches the query against this node's channels and queues one hit naming those found. A query
// without XML is a plain search text; with XML, its "channel" element describes what is wanted,
// and without that element nothing is matched.
R handleQuery(PeerSession& s, NetPacket& packet)
{
    NodeContext& node = s.node;
    HitAnnouncement own = node.channels.ownAnnouncement(packet.hops);
    if (!own.host.isSet()) own.host.ip = 0x7F000001u;

    QueryPayload query = packet.readQuery();
    // Has as many places as makeChannelHit accepts, so its cap cuts off no match.
    Channel* found[ChannelManager::channelSlots];
    int32_t count = 0;
    ChannelInfo wanted;
    if (!query.hasXml()) {
        // The same text is tried as name, genre and identifier, since a plain query does not say
        // which it means.
        wanted.name.set(query.text, StringKind::Plain);
        wanted.genre.set(query.text, StringKind::Plain);
        wanted.id.fromText(query.text);
        wanted.playing = 1;
        count = node.channels.matchChannels(wanted, found, ChannelManager::channelSlots);
        logNetworkMessage("query STR: %s : found %d", query.text, int(count));
    } else {
        XmlDocument doc;
        parseXml(query.xmlPart, doc);
        if (const XmlNode* element = doc.findElement("channel")) {
            wanted.readFromElement(*element);
            wanted.playing = 1;
            count = node.channels.matchChannels(wanted, found, ChannelManager::channelSlots);
        }
        logNetworkMessage("query XML: %.*s : found %d", int(query.xmlPart.length), query.xmlPart.data, int(count));
    }

    if (count > 0) {
        // The answer's flags are the packet's: busy when any channel it names
        // could take no further downstream here.
        for (int32_t i = 0; i < count && !own.busy; ++i) own.busy = node.channels.isBusyFor(*found[i]);
        NetPacket hit;
        // Passing the packet as the query makes the hit an answer instead of an announcement. A
        // hit that does not fit is not queued.
        if (makeChannelHit(node, hit, found, count, &packet, own)) s.queuePacket(hit, true);
    }
    // An answer here does not end the search, as other nodes may have matching channels too.
    return R::broadcast;
}

// The "servent" document a hit carries about its announcing host.
struct AnnouncerInfo {
    char agent[ChannelHit::agentCapacity] = {};
    int32_t preview = 0;
};

// Gives an empty agent and a preview of 0 when the private data is absent, is not XML or lacks a
// "servent" element. A longer agent text is cut to agentCapacity - 1 characters.
AnnouncerInfo readAnnouncer(const HitTrailer& trailer)
{
    AnnouncerInfo announcer;
    if (!trailer.privateData.startsWith("<?xml")) return announcer;
    XmlDocument doc;
    parseXml(trailer.privateData, doc);
    if (const XmlNode* servent = doc.findElement("servent")) {
        if (const char* agent = servent->getAttr("agent")) std::snprintf(announcer.agent, sizeof announcer.agent, "%s", agent);
        announcer.preview = servent->getAttrInt("preview");
    }
    return announcer;
}

// Each set flag adds its word and a comma, so 0x05 gives "Push,Busy,". All four together take 27
// characters and the zero byte, which fits the caller's 48.
void flagText(uint8_t flags, char* out, size_t size)
{
    std::snprintf(out, size, "%s%s%s%s", flags & HitLayout::flagFirewalled ? "Push," : "",
                  flags & HitLayout::flagBusy ? "Busy," : "", flags & HitLayout::flagStable ? "Stable," : "",
                  flags & HitLayout::flagBroadcast ? "Broadcast," : "");
}

// Stores the hit's channels locally, then decides where the packet goes. The payload is walked
// twice, because the trailer lies behind the records but its contents are needed for each of them.
R handleHit(PeerSession& s, NetPacket& packet, UniqueId& routeId)
{
    using namespace HitLayout;
    NodeContext& node = s.node;

    // The trailer first: its flags and servent document go into every hit
    // stored below, which the hit lists then keep whole.
    HitReader trailerReader(packet);
    HitTrailer trailer = trailerReader.readTrailer();
    AnnouncerInfo announcer = readAnnouncer(trailer);
    uint8_t mask = trailer.enableMask;
    uint8_t flags = trailer.flags;

    HitReader reader(packet);
    bool xmlOK = true;
    int32_t stored = 0;
    HitRecord record;
    while (reader.nextRecord(record)) {
        ChannelHit hit;
        hit.init();
        hit.host = reader.host();
        hit.index = record.index;
        hit.hops = packet.hops;
        hit.listeners = record.listeners;
        hit.hitPacketId = packet.id;
        // The mask tells which flags the sender states at all. With mask 0x05 and flags 0x04,
        // firewalled becomes 0 and busy 1, while stable keeps its value from init().
        if (mask & flagFirewalled) hit.firewalled = (flags & flagFirewalled) ? 1 : 0;
        if (mask & flagBusy) hit.busy = (flags & flagBusy) ? 1 : 0;
        if (mask & flagStable) hit.stable = (flags & flagStable) ? 1 : 0;
        hit.setAgent(announcer.agent);
        hit.preview = announcer.preview;

        ChannelInfo info;
        if (record.xmlUsable()) {
            XmlDocument doc;
            parseXml(record.xml, doc);
            if (const XmlNode* element = doc.findElement("channel")) {
                info.readFromElement(*element);
                if (networkLogOn()) {
                    UniqueId::Text id(info.id);
                    logNetworkMessage("got hit %s %s", id.text, info.name.text());
                }
                hit.uptime = uint32_t(element->getAttrInt("uptime"));
                hit.skips = uint32_t(element->getAttrInt("skips"));
            } else {
                logNetworkMessage("Missing Channel node");
            }
        } else {
            logNetworkMessage("Missing XML data");
            // One record without usable XML gets the whole packet discarded after the loop, but
            // the other records are still read and stored. A missing "channel" element does not
            // have this effect.
            xmlOK = false;
        }
        // A description without an identifier is not stored. Past the limit the remaining records
        // are still parsed, so they can still clear xmlOK or throw.
        if (info.id.isNonZero() && stored < maxStoredHitsPerPacket) {
            node.channels.storeHit(info, hit);
            ++stored;
        }
    }

    char text[48] = "";
    char address[20] = "";
    if (networkLogOn()) {
        flagText(flags, text, sizeof text);
        reader.host().ipText(address, sizeof address);
    }
    int count = int(reader.recordCount());
    // The broadcast flag counts only if the mask covers it too.
    bool broadcastFlag = (mask & flagBroadcast) && (flags & flagBroadcast);

    if (!xmlOK) return R::discard;
    // Tested before the ID check below, so an announcement is broadcast even when its trailer ID
    // is in originatedIds.
    if (reader.unsolicited() || broadcastFlag) {
        logNetworkMessage("broadcast-hit: %s 0x%02x %s %d chan", address, unsigned(flags), text, count);
        return R::broadcast;
    }
    // For a solicited hit the ID at the end of the trailer decides, not the packet's own. The same
    // ID becomes the routing key below; it is zero if the payload ended too early.
    if (node.state.originatedIds.contains(trailer.serventId)) {
        logNetworkMessage("self-hit: %s 0x%02x %s %d chan", address, unsigned(flags), text, count);
        return R::accepted;
    }
    routeId = trailer.serventId;
    logNetworkMessage("route-hit: %s 0x%02x %s %d chan", address, unsigned(flags), text, count);
    return R::route;
}

}  // namespace

// Ages the packet, runs the handler for its function and returns the outcome. routeId starts as
// the packet's own ID; handlePush and handleHit replace it when they route by another one.
PacketResult handlePacket(PeerSession& s, NetPacket& packet, UniqueId& routeId)
{
    // Done before the handlers run, so they see hops with this step included. A ping from a direct
    // neighbour arrives with hops 0 and is raised to 1, which becomes the pong's ttl and lets it
    // reach that neighbour.
    packet.ttl = uint8_t(packet.ttl - 1);
    packet.hops = uint8_t(packet.hops + 1);
    routeId = packet.id;

    R result;
    switch (packet.function) {
    case NetPacket::functionPing: result = handlePing(s, packet); break;
    case NetPacket::functionPong: result = handlePong(s, packet); break;
    case NetPacket::functionPush: result = handlePush(s, packet, routeId); break;
    case NetPacket::functionQuery: result = handleQuery(s, packet); break;
    case NetPacket::functionHit: result = handleHit(s, packet, routeId); break;
    default:
        logNetworkMessage("packet: %d", int(packet.function));
        result = R::discard;
        break;
    }

    // The limits apply only to packets that would travel on. A query arriving with ttl 1 drops to
    // 0: it is still answered here, but ends as dead instead of being broadcast. An accepted
    // packet stays accepted whatever its ttl.
    bool travels = result == R::broadcast || result == R::route;
    if (travels && (packet.ttl == 0 || packet.ttl > maxPacketTtl || packet.hops > maxPacketHops)) result = R::dead;
    return result;
}

// Works on s.packet, which must already hold the received packet, and returns the outcome after
// forwarding and counting it.
PacketResult processPacket(PeerSession& s)
{
    NodeContext& node = s.node;
    StatCounters& stats = node.sys.stats();
    NetPacket& packet = s.packet;

    uint32_t version = packet.id.version();
    R result = R::process;
    // A packet that also fails the next test ends as a duplicate, since the later assignment wins.
    if (version < oldestPacketVersion || version > newestPacketVersion) result = R::badVersion;
    // Pongs carry the ID of the ping they answer, so many share one ID.
    if (packet.function != NetPacket::functionPong && s.peers.isDuplicate(packet)) result = R::duplicate;
    // Refused packets are recorded as well, and this comes after the duplicate test so that a
    // packet is not compared with its own entry.
    s.peerSlot.seenPacketIds.add(packet.id, node.sys.getTime());
    node.state.recordAgentVersion(version);

    UniqueId routeId = packet.id;
    if (result == R::process) {
        result = handlePacket(s, packet, routeId);
        // Under flow control a broadcast is given up while routed packets still go out. The
        // handler has run by now, so answers are queued and hits stored all the same.
        if (s.queue.flowControl() && result == R::broadcast) result = R::drop;
    }

    switch (result) {
    case R::dead: stats.add(StatCounters::dead); break;
    case R::discard: stats.add(StatCounters::discarded); break;
    case R::accepted: stats.add(StatCounters::accepted); break;
    case R::broadcast:
        // When the packet reached nobody it is counted as dropped, but result stays broadcast and
        // is logged so. Routing below works the same way.
        stats.add(s.peers.broadcast(packet, &s.slot) > 0 ? StatCounters::broadcast : StatCounters::dropped);
        break;
    case R::route:
        stats.add(s.peers.route(packet, routeId, &s.slot) > 0 ? StatCounters::routed : StatCounters::dropped);
        break;
    case R::duplicate: stats.add(StatCounters::duplicate); break;
    case R::badVersion: stats.add(StatCounters::old); break;
    case R::drop: stats.add(StatCounters::dropped); break;
    // No handler returns process, so nothing is counted here.
    case R::process: break;
    }

    // For handled packets the hops and ttl shown are the aged values; duplicates and bad versions
    // skipped handlePacket and show them as received.
    if (networkLogOn()) {
        HostText from(s.slot.remoteHost());
        logNetworkMessage("packet in: %s-%s, %d bytes, %d hops, %d ttl, v%05x from %s", packet.functionName(),
                          packetResultName(int32_t(result)), int(packet.length), int(packet.hops), int(packet.ttl),
                          unsigned(version), from.text);
    }
    return result;
}
