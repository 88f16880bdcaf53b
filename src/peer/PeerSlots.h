#pragma once
// Packets to other peer connections of the node: the duplicate test across
// the connected slots, and the fan-out that hands one packet to many peers
// (broadcast) or back along the path of an earlier packet (route). None of it
// takes the servent-table lock.
//
// A slot's session belongs to the slot's own thread. Another thread reaches
// it pinned: it raises the slot's pin count, then reads the published session;
// the owner withdraws the session and then waits for the pins to drop before
// the session ends, so a pinned session never goes away under its user. No
// lock is held while pinned, so queueing takes only the queue's own lock.

#include <cstdint>

class NodeContext;
class PeerSession;
class Servent;
struct NetPacket;
struct UniqueId;

class PinnedPeer {
public:
    explicit PinnedPeer(Servent& slot);
    ~PinnedPeer();
    PinnedPeer(const PinnedPeer&) = delete;
    PinnedPeer& operator=(const PinnedPeer&) = delete;

    // Null when the slot runs no peer session now.
    PeerSession* session() const { return pinned; }

private:
    Servent& slot;
    PeerSession* pinned;
};

// Queues packet on the slot's peer connection, if it has one now.
bool queueToPeer(Servent& slot, const NetPacket& packet, bool toPriorityQueue);

// Some CONNECTED slot has seen the packet's id.
bool isDuplicate(NodeContext& node, const NetPacket& packet);
// Queues the packet (normal queue) on every other connected peer that has not
// seen it, of the source's network when a source is given; gives how many
// accepted it. Nothing goes out for a TTL of 0.
int32_t broadcastToPeers(NodeContext& node, const NetPacket& packet, const Servent* source);
// The same into the priority queues, but only to the peers that carried routeId.
int32_t routeToPeers(NodeContext& node, const NetPacket& packet, const UniqueId& routeId, const Servent* source);
