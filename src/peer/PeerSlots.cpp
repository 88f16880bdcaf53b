/*
 * Keeps one entry per servent slot, matched by index, and moves packets from any thread into the
 * queues of other connections. A sender pins the entry, reads its published session and queues a
 * copy there; the slot's own thread does the sending later. Broadcast and route share one fan-out
 * and differ in how they use the seen ids and which queue they fill.
 */
#include "peer/PeerSlots.h"

#include <algorithm>

#include "core/Log.h"
#include "peer/NetPacket.h"
#include "peer/PeerSession.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"

// Leaves session and pins alone: the session's owner and the pinning threads manage those, and
// resetting the pin count here would break the owner's wait.
void PeerSlot::clear()
{
    seenPacketIds.clear();
    priority = false;
    packetsIn = 0;
    packetsOut = 0;
    normalQueued = 0;
    priorityQueued = 0;
    flowControl = false;
}

// Each value is loaded on its own, so the figures may come from slightly different moments; they
// are for display only.
PeerFigures PeerSlot::figures() const
{
    PeerFigures f;
    f.priority = priority.load(std::memory_order_relaxed);
    f.packetsIn = packetsIn.load(std::memory_order_relaxed);
    f.packetsOut = packetsOut.load(std::memory_order_relaxed);
    f.normalQueued = normalQueued.load(std::memory_order_relaxed);
    f.priorityQueued = priorityQueued.load(std::memory_order_relaxed);
    f.flowControl = flowControl.load(std::memory_order_relaxed);
    f.seenCount = seenPacketIds.countActive();
    f.seenOldest = seenPacketIds.oldestTime();
    return f;
}

// The pin is raised before the session is read, and the owner clears the
// session before it reads the pins (both sequentially consistent), so either
// the owner sees this pin and waits, or this reads no session.
PinnedPeer::PinnedPeer(PeerSlot& s) : slot(s)
{
    slot.pins.fetch_add(1, std::memory_order_seq_cst);
    pinned = slot.session.load(std::memory_order_seq_cst);
}

// The release makes everything done through the session visible to the owner before it reads a
// count of zero and lets the session end.
PinnedPeer::~PinnedPeer() { slot.pins.fetch_sub(1, std::memory_order_release); }

PeerSlots::PeerSlots(ServentTable& table) : servents(table) { resize(table.size()); }

void PeerSlots::resize(int32_t slots)
{
    // A real resize replaces the whole array, so earlier entry pointers dangle and seen ids are
    // lost; an equal count keeps everything.
    if (entries && slots == count) return;
    entries = std::make_unique<PeerSlot[]>(size_t(slots));
    count = slots;
}

PeerSlot* PeerSlots::find(const Servent& slot)
{
    const int32_t index = servents.indexOf(&slot);
    return index >= 0 && index < count ? &entries[size_t(index)] : nullptr;
}

const PeerSlot* PeerSlots::find(const Servent& slot) const
{
    const int32_t index = servents.indexOf(&slot);
    return index >= 0 && index < count ? &entries[size_t(index)] : nullptr;
}

bool PeerSlots::queueTo(Servent& slot, const NetPacket& packet, bool toPriorityQueue)
{
    PeerSlot* entry = find(slot);
    if (!entry) return false;
    PinnedPeer pin(*entry);
    // The pin lasts until the return value is computed, so the session cannot end in the middle of
    // the queueing.
    return pin.session() && pin.session()->queuePacket(packet, toPriorityQueue);
}

bool PeerSlots::isDuplicate(const NetPacket& packet) const
{
    const int32_t n = std::min(count, servents.size());
    for (int32_t i = 0; i < n; ++i) {
        if (servents.slot(i).status.load(std::memory_order_relaxed) != Servent::statusConnected) continue;
        if (entries[size_t(i)].seenPacketIds.contains(packet.id)) return true;
    }
    return false;
}

// The route flag picks both the filter and the queue: true wants peers that saw mustHaveSeen and
// uses the priority queue, false wants peers that have not seen the packet itself and uses the
// normal one.
int32_t PeerSlots::fanOut(const NetPacket& packet, const UniqueId& mustHaveSeen, bool route, const Servent* source)
{
    if (packet.ttl == 0) return 0;
    int32_t sent = 0;
    const int32_t n = std::min(count, servents.size());
    for (int32_t i = 0; i < n; ++i) {
        Servent& s = servents.slot(i);
        if (&s == source || s.type.load(std::memory_order_relaxed) == Servent::typeStream) continue;
        if (s.status.load(std::memory_order_relaxed) != Servent::statusConnected) continue;
        // Pinned, the slot stays this peer's while it is looked at: its network
        // and seen ids are not reset meanwhile.
        PeerSlot& entry = entries[size_t(i)];
        PinnedPeer pin(entry);
        PeerSession* peer = pin.session();
        if (!peer) continue;
        const IdList& seen = entry.seenPacketIds;
        // For a push answering hit H, a peer whose list holds H is kept; for a broadcast of packet
        // P, a peer whose list holds P is skipped.
        if (route ? !seen.contains(mustHaveSeen) : seen.contains(packet.id)) continue;
        if (source && !s.networkID.equals(source->networkID)) continue;
        if (peer->queuePacket(packet, route)) ++sent;
    }
    return sent;
}

int32_t PeerSlots::broadcast(const NetPacket& packet, const Servent* source)
{
    // The packet's own id only fills the mustHaveSeen parameter, which is not read when route is
    // false.
    int32_t sent = fanOut(packet, packet.id, false, source);
    logNetworkMessage("broadcast: %s (%d) to %d servents", packet.functionName(), int(packet.ttl), int(sent));
    return sent;
}

int32_t PeerSlots::route(const NetPacket& packet, const UniqueId& routeId, const Servent* source)
{
    int32_t sent = fanOut(packet, routeId, true, source);
    logNetworkMessage("route: %s (%d) to %d servents", packet.functionName(), int(packet.ttl), int(sent));
    return sent;
}
