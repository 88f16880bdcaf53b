#include "peer/PacketQueue.h"

bool PacketQueue::Ring::push(const NetPacket& packet)
{
    uint32_t write = writeCount.load(std::memory_order_relaxed);
    if (write - readCount.load(std::memory_order_acquire) >= capacity) return false;
    slots[write % capacity].copyFrom(packet);
    writeCount.store(write + 1, std::memory_order_release);
    return true;
}

bool PacketQueue::queuePacket(const NetPacket& packet, bool toPriorityQueue, bool useFlowControl)
{
    std::lock_guard<std::mutex> guard(lock);
    if (toPriorityQueue) return priorityQueue.push(packet);

    updateFlowControl(useFlowControl);
    // Under flow control only packets from nearer than everything queued get in,
    // so the queue drains towards the packets that travelled least.
    if (flowControl() && packet.hops >= smallestQueuedHops()) return false;
    return normalQueue.push(packet);
}

void PacketQueue::updateFlowControl(bool useFlowControl)
{
    // With the setting off there is no flow control at all, also for a flag
    // left over from before it was switched off.
    if (!useFlowControl) {
        flowControlOn.store(false, std::memory_order_relaxed);
        return;
    }
    uint32_t fill = normalQueue.queued() * 100 / capacity;
    if (fill > 50)
        flowControlOn.store(true, std::memory_order_relaxed);
    else if (fill < 25)
        flowControlOn.store(false, std::memory_order_relaxed);
}

uint8_t PacketQueue::smallestQueuedHops() const
{
    uint32_t smallest = 100;
    uint32_t write = normalQueue.writeCount.load(std::memory_order_acquire);
    for (uint32_t i = normalQueue.readCount.load(std::memory_order_acquire); i != write; ++i) {
        uint8_t hops = normalQueue.slots[i % capacity].hops;
        if (hops < smallest) smallest = hops;
    }
    return uint8_t(smallest);
}

void PacketQueue::reset()
{
    std::lock_guard<std::mutex> guard(lock);
    for (Ring* ring : {&normalQueue, &priorityQueue}) {
        ring->readCount.store(0, std::memory_order_relaxed);
        ring->writeCount.store(0, std::memory_order_relaxed);
    }
    flowControlOn.store(false, std::memory_order_relaxed);
}
