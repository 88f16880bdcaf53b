#include "peer/PeerSlots.h"

#include "core/Log.h"
#include "peer/NetPacket.h"
#include "peer/PeerSession.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"

// The pin is raised before the session is read, and the owner clears the
// session before it reads the pins (both sequentially consistent), so either
// the owner sees this pin and waits, or this reads no session.
PinnedPeer::PinnedPeer(Servent& s) : slot(s)
{
    slot.peerPins.fetch_add(1, std::memory_order_seq_cst);
    pinned = slot.peer.load(std::memory_order_seq_cst);
}

PinnedPeer::~PinnedPeer() { slot.peerPins.fetch_sub(1, std::memory_order_release); }

bool queueToPeer(Servent& slot, const NetPacket& packet, bool toPriorityQueue)
{
    PinnedPeer pin(slot);
    return pin.session() && pin.session()->queuePacket(packet, toPriorityQueue);
}

bool isDuplicate(NodeContext& node, const NetPacket& packet)
{
    for (int32_t i = 0; i < node.servents.size(); ++i) {
        const Servent& s = node.servents.slot(i);
        if (s.status.load(std::memory_order_relaxed) != Servent::statusConnected) continue;
        if (s.seenPacketIds.contains(packet.id)) return true;
    }
    return false;
}

namespace {

int32_t fanOut(NodeContext& node, const NetPacket& packet, const UniqueId& mustHaveSeen, bool route,
               const Servent* source)
{
    if (packet.ttl == 0) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < node.servents.size(); ++i) {
        Servent& s = node.servents.slot(i);
        if (&s == source || s.type.load(std::memory_order_relaxed) == Servent::typeStream) continue;
        if (s.status.load(std::memory_order_relaxed) != Servent::statusConnected) continue;
        // Pinned, the slot stays this peer's while it is looked at: its network
        // and seen ids are not reset meanwhile.
        PinnedPeer pin(s);
        PeerSession* peer = pin.session();
        if (!peer) continue;
        if (route ? !s.seenPacketIds.contains(mustHaveSeen) : s.seenPacketIds.contains(packet.id)) continue;
        if (source && !s.networkID.equals(source->networkID)) continue;
        if (peer->queuePacket(packet, route)) ++count;
    }
    return count;
}

}  // namespace

int32_t broadcastToPeers(NodeContext& node, const NetPacket& packet, const Servent* source)
{
    int32_t count = fanOut(node, packet, packet.id, false, source);
    logNetworkMessage("broadcast: %s (%d) to %d servents", packet.functionName(), int(packet.ttl), int(count));
    return count;
}

int32_t routeToPeers(NodeContext& node, const NetPacket& packet, const UniqueId& routeId, const Servent* source)
{
    int32_t count = fanOut(node, packet, routeId, true, source);
    logNetworkMessage("route: %s (%d) to %d servents", packet.functionName(), int(packet.ttl), int(count));
    return count;
}
