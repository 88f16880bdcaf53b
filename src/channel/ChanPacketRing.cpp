#include "channel/ChanPacketRing.h"

#include "core/Exceptions.h"
#include "core/SystemServices.h"

uint32_t ChanPacketRing::writePacket(const ChanPacket& packet)
{
    uint32_t number;
    {
        std::lock_guard<std::mutex> guard(lock);
        number = next.load(std::memory_order_relaxed);
        packets[number % size].copyFrom(packet);
        newest.store(number, std::memory_order_relaxed);
        uint32_t count = number + 1;
        next.store(count, std::memory_order_relaxed);
        oldest.store(count > size ? count - size : 0, std::memory_order_relaxed);
    }
    // Notified after unlocking, so woken readers never block the writer.
    arrived.notify_all();
    return number;
}

bool ChanPacketRing::tryRead(uint32_t& pos, ChanPacket& out)
{
    uint32_t count = next.load(std::memory_order_relaxed);
    // A position past the end (the ring was reset under the reader) waits for the next packet.
    if (pos > count) pos = count;
    if (pos == count) return false;
    uint32_t first = oldest.load(std::memory_order_relaxed);
    if (pos == 0 || pos < first) pos = first;
    out.copyFrom(packets[pos % size]);
    return true;
}

uint32_t ChanPacketRing::receivePacket(uint32_t pos, ChanPacket& out, const std::atomic<bool>* wanted)
{
    SystemServices& clock = *sys;
    const uint32_t start = clock.getTime();
    // Readers sleep until the writer signals a new packet; the wait runs on the
    // services' clock, so the time-out holds on a test's fake clock too.
    std::unique_lock<std::mutex> guard(lock);
    while (!tryRead(pos, out)) {
        clock.waitForSignal(arrived, guard, waitSliceMs);
        if (clock.getTime() - start > readTimeout) throw TimeoutException("Timeout");
        if (wanted && !wanted->load(std::memory_order_relaxed)) throw StreamException("Reader stopped");
    }
    return pos + 1;
}

void ChanPacketRing::reset()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        next.store(0, std::memory_order_relaxed);
        newest.store(0, std::memory_order_relaxed);
        oldest.store(0, std::memory_order_relaxed);
    }
    arrived.notify_all();
}
