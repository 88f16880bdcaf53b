#pragma once
// The node's connection slots (32 unless the settings ask for more, sized
// once at start-up) and the lock that guards slot allocation and
// the searches by host. The counts read the table without the lock, so they may
// be off by one while a slot changes.

#include <atomic>
#include <memory>
#include <span>
#include <cstdint>
#include <mutex>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "servent/ConnectionBudget.h"
#include "servent/Servent.h"

class NodeContext;
class StreamRecords;
struct OutgoingPeers;

class ServentTable {
public:
    static constexpr int32_t defaultSlots = 32;
    static constexpr int32_t maxSlots = 4096;

    explicit ServentTable(int32_t slots = defaultSlots);
    ServentTable(const ServentTable&) = delete;
    ServentTable& operator=(const ServentTable&) = delete;

    // Every slot belongs to that node from now on.
    void attach(NodeContext& node);
    // Makes the table count slots (1 to 4096), each attached to the table's
    // node. Only at start-up, while no slot is in use: slot addresses change.
    void resize(int32_t count);
    int32_t size() const { return slotTotal; }

    // The lowest free slot, now ALLOCATED; null when all are in use.
    Servent* claimSlot();

    // A slot for a push reply, which connects wherever a packet from the
    // network says: at most one to a host for a channel at a time, at most
    // maxPushReplies in all and maxPushRepliesPerPeer asked for through one
    // peer connection, and never one of the last pushReserve free slots, which
    // stay for the node's own work. Null, with the reason, when refused.
    enum class PushRefusal { none, samePush, tooMany };
    Servent* claimPushSlot(const HostAddr& target, int32_t channelIndex, const HostAddr& via, PushRefusal& why);
    int32_t maxPushReplies() const { return slotTotal / 4 > 1 ? slotTotal / 4 : 1; }
    int32_t maxPushRepliesPerPeer() const { return slotTotal / 8 > 1 ? slotTotal / 8 : 1; }
    int32_t pushReserve() const { return slotTotal / 4; }
    // The first used slot connected to that address and port on that network.
    Servent* findSlotByHost(uint32_t ip, uint16_t port, const UniqueId& networkID);
    Servent* findSlotByHostAndType(int32_t type, uint32_t ip, uint16_t port, const UniqueId& networkID);

    // Slots of that type with a running thread: CONNECTED ones, or all of them.
    int32_t countConnected(int32_t type) const;
    int32_t countActive(int32_t type) const;
    // Connections from that address the node holds: running slots whatever
    // their role (listeners aside), and those waiting at a listener for
    // their request to arrive.
    int32_t countFromAddress(const HostAddr& host) const;
    int32_t countFromAddress(uint32_t ip) const { return countFromAddress(HostAddr(ip, 0)); }
    // Whether some slot is free now (no lock: it may be taken a moment later).
    bool hasFreeSlot() const;
    // The running slot of that type that reached HANDSHAKE first; one that never
    // did counts as older still. The first wins a tie.
    Servent* oldestSlotOfType(int32_t type);

    // The streams served without a slot (by the stream loop), which the
    // counts include; set once, before the node starts. Null: none.
    void attachStreamRecords(StreamRecords* records) { streamRecords = records; }
    StreamRecords* streams() const { return streamRecords; }

    // The rows of the connections page: the slots, then the streams served
    // without one. stopRow asks a row's connection to end, as clearing its
    // thread's flag does; abortRow also interrupts it (Servent::abort).
    int32_t rowCount() const;
    void stopRow(int32_t row);
    void abortRow(int32_t row);

    // Connected streams, and their summed output in bytes per second; without
    // includePrivate, streams to private hosts are left out. Streams served
    // without a slot count as well.
    int32_t countStreams(bool includePrivate) const;
    uint32_t streamOutputRate(bool includePrivate) const;

    // The outgoing peer connections, for the host list of the settings file.
    void outgoingPeers(OutgoingPeers& out) const;

    // Channel requests of this node waiting in a network search now (the
    // stream code keeps them to a share of the slots).
    std::atomic<int32_t> waitingSearches{0};
    // Streams to hosts that are not private, counted from their admission on
    // (before their first byte), and the kbit/s their channels carry: what
    // the stream and bitrate limits are held to, so that requests arriving
    // together cannot all pass them, as they would by the measured rate.
    std::atomic<int32_t> admittedStreams{0};
    std::atomic<int32_t> admittedKbits{0};
    // Peer connections that request URLs ("ip", "pip") may start: a few a minute.
    ConnectionBudget urlPeers{8, 60};

    Servent& slot(int32_t index) { return slots[size_t(index)]; }
    const Servent& slot(int32_t index) const { return slots[size_t(index)]; }
    // The slot's index, or -1 when it is not one of this table's.
    int32_t indexOf(const Servent* servent) const;

private:
    bool isConnectedStream(const Servent& s, bool includePrivate) const;
    bool isPrivate(const HostAddr& host) const;
    // Runs use(record) for every record in use.
    template <typename Use>
    void forEachStreamRecord(Use&& use) const;
    Servent* findSlot(bool anyType, int32_t type, uint32_t ip, uint16_t port, const UniqueId& networkID);

    std::span<Servent> all() { return {slots.get(), size_t(slotTotal)}; }
    std::span<const Servent> all() const { return {slots.get(), size_t(slotTotal)}; }

    std::unique_ptr<Servent[]> slots;
    int32_t slotTotal = 0;
    NodeContext* owner = nullptr;
    StreamRecords* streamRecords = nullptr;
    mutable std::mutex lock;
};
