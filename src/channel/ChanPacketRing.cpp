#include "channel/ChanPacketRing.h"

#include "core/Exceptions.h"
#include "core/Services.h"

uint32_t ChanPacketRing::writePacket(const ChanPacket& packet)
{
    std::lock_guard<std::mutex> guard(lock);
    uint32_t number = next.load(std::memory_order_relaxed);
    packets[number % size].copyFrom(packet);
    newest.store(number, std::memory_order_relaxed);
    uint32_t count = number + 1;
    next.store(count, std::memory_order_relaxed);
    oldest.store(count > size ? count - size : 0, std::memory_order_relaxed);
    return number;
}

bool ChanPacketRing::tryRead(uint32_t& pos, ChanPacket& out)
{
    std::lock_guard<std::mutex> guard(lock);
    uint32_t count = next.load(std::memory_order_relaxed);
    // A position past the end (the ring was reset under the reader) waits for the next packet.
    if (pos > count) pos = count;
    if (pos == count) return false;
    uint32_t first = oldest.load(std::memory_order_relaxed);
    if (pos == 0 || pos < first) pos = first;
    out.copyFrom(packets[pos % size]);
    return true;
}

uint32_t ChanPacketRing::receivePacket(uint32_t pos, ChanPacket& out)
{
    SystemServices& sys = services();
    const uint32_t start = sys.getTime();
    // Waiting polls with the idle sleep rather than a condition variable, so the
    // wait runs on the services' clock (and a test's fake clock) and the writer
    // never has anyone to wake.
    while (!tryRead(pos, out)) {
        sys.idleSleep();
        if (sys.getTime() - start > readTimeout) throw TimeoutException("Timeout");
    }
    return pos + 1;
}

void ChanPacketRing::reset()
{
    std::lock_guard<std::mutex> guard(lock);
    next.store(0, std::memory_order_relaxed);
    newest.store(0, std::memory_order_relaxed);
    oldest.store(0, std::memory_order_relaxed);
}
