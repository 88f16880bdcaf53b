#pragma once
// What the peer role keeps of each connection slot, in a table of its own
// beside the slot table and numbered as it is: the packet ids each connection
// carried, whether it is a priority connection, its session while it runs one,
// and what the pages show of it. A slot's reset clears its entry.
//
// Packets to other peer connections of the node go through the table: the
// duplicate test across the connected slots, and the fan-out that hands one
// packet to many peers (broadcast) or back along the path of an earlier packet
// (route). None of it takes the servent-table lock.
//
// A slot's session belongs to the slot's own thread. Another thread reaches
// it pinned: it raises the entry's pin count, then reads the published session;
// the owner withdraws the session and then waits for the pins to drop before
// the session ends, so a pinned session never goes away under its user. No
// lock is held while pinned, so queueing takes only the queue's own lock.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/IdList.h"
#include "servent/PeerRole.h"

class PeerSession;
class Servent;
class ServentTable;
struct NetPacket;
struct UniqueId;

struct PeerSlot {
    static constexpr int32_t seenIdCapacity = 4000;

    PeerSlot() : seenPacketIds(seenIdCapacity) {}

    // The packets this connection sent or received, for the duplicate test
    // and for routing answers back along the way their question came.
    IdList seenPacketIds;
    // Asked for with priority (by this node, or by the peer in its handshake):
    // it gets in beyond maxIncoming, and the pages mark it.
    std::atomic<bool> priority{false};
    // The slot's session while its thread runs a peer connection. It lives on
    // that thread's stack, so nothing is allocated per connection; other
    // threads only reach it pinned (PinnedPeer).
    std::atomic<PeerSession*> session{nullptr};
    std::atomic<int32_t> pins{0};
    // What the connections page shows, kept up to date by the session.
    std::atomic<uint32_t> packetsIn{0}, packetsOut{0};
    std::atomic<int32_t> normalQueued{0}, priorityQueued{0};
    std::atomic<bool> flowControl{false};

    // Back to the state of a free slot.
    void clear();
    PeerFigures figures() const;
};

class PinnedPeer {
public:
    explicit PinnedPeer(PeerSlot& slot);
    ~PinnedPeer();
    PinnedPeer(const PinnedPeer&) = delete;
    PinnedPeer& operator=(const PinnedPeer&) = delete;

    // Null when the slot runs no peer session now.
    PeerSession* session() const { return pinned; }

private:
    PeerSlot& slot;
    PeerSession* pinned;
};

class PeerSlots {
public:
    // As many entries as the slot table has now.
    explicit PeerSlots(ServentTable& servents);
    PeerSlots(const PeerSlots&) = delete;
    PeerSlots& operator=(const PeerSlots&) = delete;

    // Follows the slot table to count entries. Only at start-up, with it, while
    // no slot is in use.
    void resize(int32_t count);

    // The entry of that slot of the table; null for any other slot.
    PeerSlot* find(const Servent& slot);
    const PeerSlot* find(const Servent& slot) const;

    // Queues packet on the slot's peer connection, if it has one now.
    bool queueTo(Servent& slot, const NetPacket& packet, bool toPriorityQueue);
    // Some CONNECTED slot has seen the packet's id.
    bool isDuplicate(const NetPacket& packet) const;
    // Queues the packet (normal queue) on every other connected peer that has not
    // seen it, of the source's network when a source is given; gives how many
    // accepted it. Nothing goes out for a TTL of 0.
    int32_t broadcast(const NetPacket& packet, const Servent* source);
    // The same into the priority queues, but only to the peers that carried routeId.
    int32_t route(const NetPacket& packet, const UniqueId& routeId, const Servent* source);

private:
    int32_t fanOut(const NetPacket& packet, const UniqueId& mustHaveSeen, bool route, const Servent* source);

    ServentTable& servents;
    std::unique_ptr<PeerSlot[]> entries;
    int32_t count = 0;
};
