#pragma once
// A peer connection's two output queues: fixed rings of 32 packets each, the
// priority queue (pongs, routed packets, hits answering this peer) and the
// normal queue (broadcasts and announcements), with flow control on the normal one.
//
// Any thread may queue; only the connection's own thread takes packets out.
// Producers serialise on the queue lock; the consumer takes no lock, which is
// safe because each write count is published only after its packet is copied
// in, and each read count only after its packet has been sent.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "peer/NetPacket.h"

class PacketQueue {
public:
    static constexpr uint32_t capacity = 32;

    // False when the packet was not queued: its queue is full, or flow control
    // refused it. useFlowControl is the node's setting.
    bool queuePacket(const NetPacket& packet, bool toPriorityQueue, bool useFlowControl);

    // Consumer side: hands the oldest packet, priority queue first, to send and
    // only then advances that queue. False when both are empty. If send throws,
    // the packet stays queued.
    template <class Send>
    bool sendNext(Send&& send)
    {
        Ring& ring = priorityQueue.queued() ? priorityQueue : normalQueue;
        uint32_t read = ring.readCount.load(std::memory_order_relaxed);
        if (read == ring.writeCount.load(std::memory_order_acquire)) return false;
        send(static_cast<const NetPacket&>(ring.slots[read % capacity]));
        ring.readCount.store(read + 1, std::memory_order_release);
        return true;
    }

    // Set while the normal queue is more than half full (with the setting on);
    // the packet pipeline then drops what it would broadcast from this peer.
    bool flowControl() const { return flowControlOn.load(std::memory_order_relaxed); }
    uint32_t normalQueued() const { return normalQueue.queued(); }
    uint32_t priorityQueued() const { return priorityQueue.queued(); }

    // Empties both queues and clears flow control (a slot being reused).
    void reset();

private:
    struct Ring {
        // Both counts only grow; slot = count mod capacity.
        std::array<NetPacket, capacity> slots;
        std::atomic<uint32_t> readCount{0};
        std::atomic<uint32_t> writeCount{0};

        uint32_t queued() const
        {
            return writeCount.load(std::memory_order_acquire) - readCount.load(std::memory_order_acquire);
        }
        bool push(const NetPacket& packet);  // under the queue lock
    };

    void updateFlowControl(bool useFlowControl);
    uint8_t smallestQueuedHops() const;

    std::mutex lock;
    Ring normalQueue;
    Ring priorityQueue;
    std::atomic<bool> flowControlOn{false};
};
