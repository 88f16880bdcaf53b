/*
 * Turns the channel code's queries, hits and push requests into packets and hands them to the peer
 * slots, which queue them for each connection's own thread to send. Queries and untargeted hits
 * are broadcast, while a push follows the seen ids back. The returned numbers count peers that
 * queued the packet, not completed transmissions. The other methods only read settings, slots and
 * stream records.
 */
#include "peer/PeerNetwork.h"

#include <algorithm>

#include "channel/Channel.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelHit.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/SystemServices.h"
#include "core/UniqueId.h"
#include "formats/XmlNode.h"
#include "peer/ChannelHitPacket.h"
#include "peer/NetPacket.h"
#include "peer/PeerConnections.h"
#include "servent/NodeContext.h"
#include "servent/ServentTable.h"
#include "servent/StreamRecord.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

int32_t PeerNetwork::sendChannelQuery(const ChannelInfo& info)
{
    char idText[UniqueId::textCapacity];
    info.id.toText(idText, sizeof idText);
    if (info.id.isNonZero()) peers.openConnection(peers.pickPeerToConnect(info.id).address, info.id, true);

    NetPacket query;
    std::unique_ptr<XmlNode> element = info.makeQueryElement();
    int32_t ttl = node.settings.queryTTL;
    int32_t reached = 0;
    // The TTL is clamped before it narrows to one byte: 300 becomes 255, where a plain cast would
    // give 44, and a negative setting becomes 0.
    if (query.makeQuery(node.sys, nullptr, element.get(), uint8_t(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl))) {
        // Recorded before the broadcast, so the id is already listed if a peer sends the query
        // back at once.
        node.state.originatedIds.add(query.id, node.sys.getTime());
        reached = peers.slots.broadcast(query, nullptr);
    }
    logNetworkMessage("Querying network: %s %s - %d servents", info.name.text(), idText, reached);
    return reached;
}

int32_t PeerNetwork::sendChannelHit(Channel& channel, const HitAnnouncement& hit, Servent* to)
{
    NetPacket packet;
    Channel* one = &channel;
    if (!makeChannelHit(node, packet, &one, 1, nullptr, hit)) return 0;
    // A targeted hit skips the status, network and seen-id tests that a broadcast makes.
    if (to) return peers.slots.queueTo(*to, packet, false) ? 1 : 0;
    return peers.slots.broadcast(packet, nullptr);
}

bool PeerNetwork::isBusy(int32_t kbits)
{
    const NodeSettings& sm = node.settings;
    const ServentTable& table = node.servents;
    bool peersFull = atLimit(table.countConnected(Servent::typeIn), sm.maxIncoming) &&
                     atLimit(table.countConnected(Servent::typeOut), sm.maxOutgoing);
    // Streams count from their admission on, before the measured rate shows them.
    const int32_t streams = std::max(table.countStreams(false), table.admittedStreams.load(std::memory_order_relaxed));
    const int32_t maxKbits = sm.maxBitrate.load(std::memory_order_relaxed);
    // A maxBitrate of 0 means no limit. With a limit of 1000 and 900 admitted, a request for 100
    // still fits and 101 does not; a negative request counts as 0.
    const bool noRoom = maxKbits != 0 && table.admittedKbits.load(std::memory_order_relaxed) + std::max(kbits, 0) > maxKbits;
    return peersFull || atLimit(streams, sm.maxStreams) || noRoom;
}

int32_t PeerNetwork::sendPush(const ChannelHit& hit, const HostAddr& from)
{
    NetPacket push;
    push.makePush(node.sys, hit.hitPacketId, int32_t(hit.index), uint8_t(hit.hops > 255 ? 255 : hit.hops), from);
    // With no source given, peers of any network qualify, provided they carried the hit's packet
    // id.
    return peers.slots.route(push, hit.hitPacketId, nullptr);
}

bool PeerNetwork::relaysFromHere(const UniqueId& channelId, uint32_t ip)
{
    if (ip == 0 || ip == node.state.ownHost().ip) return false;
    for (int32_t i = 0; i < node.servents.size(); ++i) {
        Servent& slot = node.servents.slot(i);
        if (slot.type != Servent::typeStream || !slot.thread.active || slot.remoteHost().ip != ip) continue;
        Servent::Labels labels = slot.labels();
        if (labels.channelId == channelId && findNoCase(labels.agent, "Velmoray")) return true;
    }
    // Streams served without a slot.
    if (const StreamRecords* streams = node.servents.streams()) {
        for (int32_t i = 0; i < streams->rows(); ++i) {
            const StreamRecord* r = streams->record(i);
            // The acquire load of inUse comes first, so the record's other fields are read only
            // after it is seen as taken.
            if (!r || !r->inUse.load(std::memory_order_acquire) || !r->active.load(std::memory_order_relaxed)) continue;
            if (r->remoteHost().ip != ip) continue;
            Servent::Labels labels = r->labels();
            if (labels.channelId == channelId && findNoCase(labels.agent, "Velmoray")) return true;
        }
    }
    return false;
}
