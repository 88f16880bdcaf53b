#pragma once
// The peer role of a servent slot: one connection's packet stream, output
// queues and receive buffer, and the loops a connected peer runs. A session
// lives on its slot's thread's stack for as long as the slot is a peer (so a
// connection allocates nothing), and is published in the slot's entry of the
// peer slots for the other threads that queue packets to this peer (see
// peer/PeerSlots.h).

#include <atomic>
#include <cstdint>

#include "peer/NetPacket.h"
#include "peer/PacketQueue.h"
#include "peer/PacketStream.h"

class NodeContext;
class PeerSlots;
class Servent;
class Socket;
struct PeerSlot;

class PeerSession {
public:
    // Keep-alive and time-out of the packet loop, in seconds.
    static constexpr uint32_t firstPingAfter = 15;
    static constexpr uint32_t idlePingAfter = 30;
    static constexpr uint32_t silentPeerTimeout = 60;
    // The root's pong-only loop.
    static constexpr int32_t rootPongHosts = 32;
    static constexpr int32_t rootPongsPerPing = 8;
    static constexpr uint32_t rootPacketLimit = 5;  // the connection ends after the 6th packet

    // Publishes the session in the slot's entry of peers; throws when the slot
    // has none.
    PeerSession(PeerSlots& peers, Servent& slot);
    // Withdraws it, waiting for any thread still queueing to it.
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Any thread: a copy of packet for this peer; false when the queue refused it.
    bool queuePacket(const NetPacket& packet, bool toPriorityQueue);

    // The loops, on the slot's thread after a successful handshake. Both end
    // normally when the connection ends; a stream error is logged, not thrown.
    void runPacketLoop();
    void runRootPongLoop();

    // One step of the packet loop's sending: the oldest queued packet, priority first.
    bool sendQueuedPacket();
    // Copies the packet counts and queue lengths to the slot's entry for the admin pages.
    void publishCounts();

    Servent& slot;
    NodeContext& node;
    // The node's peer connections, and this one's entry among them.
    PeerSlots& peers;
    PeerSlot& peerSlot;
    PacketStream packetStream;
    PacketQueue queue;
    NetPacket packet;  // the packet being received

private:
    void packetLoopBody();
    void rootPongLoopBody();
    void answerPingWithPongs();
    // How long an idle packet loop may sleep before its next keep-alive ping
    // or its silence time-out.
    int32_t msUntilKeepAlive(bool pingedOnce);

    std::atomic<Socket*> waiting{nullptr};  // the loop's socket, once it runs
    // When the packet loop last pinged the peer and last heard from it.
    uint32_t pingSentAt = 0;
    uint32_t dataSeenAt = 0;
};
