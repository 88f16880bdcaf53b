#include "channel/ChanPacketRing.h"

#include <algorithm>
#include <cstring>

#include "core/Exceptions.h"
#include "core/SystemServices.h"

uint32_t ChanPacketRing::writePacket(const ChanPacket& packet)
{
    uint32_t number;
    {
        std::lock_guard<std::mutex> guard(writing);
        number = next.load(std::memory_order_relaxed);
        Slot& slot = slots[number % size];
        Payload& payload = payloads[number % size];
        const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
        slot.sequence.store(sequence + 1, std::memory_order_relaxed);
        const uint32_t len = packet.len > ChanPacket::maxData ? ChanPacket::maxData : packet.len;
        slot.number.store(number, std::memory_order_release);
        slot.type.store(packet.type, std::memory_order_release);
        slot.len.store(len, std::memory_order_release);
        const uint32_t whole = len / 8;
        for (uint32_t i = 0; i < whole; ++i) {
            uint64_t packed;
            std::memcpy(&packed, packet.data + i * 8, 8);
            word(payload, i).store(packed, std::memory_order_release);
        }
        if (len % 8) {
            uint64_t packed = 0;  // the bytes past len are not the packet's: zeros, not leftovers
            std::memcpy(&packed, packet.data + whole * 8, len % 8);
            word(payload, whole).store(packed, std::memory_order_release);
        }
        const uint32_t written = (len + 7) / 8;
        if (written > slot.filled.load(std::memory_order_relaxed)) slot.filled.store(written, std::memory_order_release);
        slot.sequence.store(sequence + 2, std::memory_order_release);
        newest.store(number, std::memory_order_relaxed);
        const uint32_t count = number + 1;
        oldest.store(count > size ? count - size : 0, std::memory_order_relaxed);
        // seq_cst pairs with the sleepers count: either a reader about to
        // sleep sees the new count, or this writer sees the reader.
        next.store(count, std::memory_order_seq_cst);
    }
    wakeReaders();
    return number;
}

void ChanPacketRing::wakeReaders()
{
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    // A reader holds sleepLock only from its last look at the count until it
    // sleeps; passing through the lock puts this notify after that point.
    { std::lock_guard<std::mutex> guard(sleepLock); }
    arrived.notify_all();
}

bool ChanPacketRing::copySlot(uint32_t pos, ChanPacket& out)
{
    const Slot& slot = slots[pos % size];
    Payload& payload = payloads[pos % size];
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    if (slot.number.load(std::memory_order_acquire) != pos) return false;
    const uint32_t type = slot.type.load(std::memory_order_acquire);
    uint32_t len = slot.len.load(std::memory_order_acquire);
    if (len > ChanPacket::maxData) len = ChanPacket::maxData;
    const uint32_t words = std::min((len + 7) / 8, slot.filled.load(std::memory_order_acquire));
    for (uint32_t i = 0; i < words; ++i) {
        const uint64_t copied = word(payload, i).load(std::memory_order_acquire);
        std::memcpy(out.data + i * 8, &copied, 8);
    }
    if (slot.sequence.load(std::memory_order_relaxed) != before) return false;
    out.type = type;
    out.len = len;
    return true;
}

bool ChanPacketRing::tryRead(uint32_t& pos, ChanPacket& out)
{
    bool overtaken = false;
    for (;;) {
        const uint32_t count = next.load(std::memory_order_seq_cst);
        // A position past the end (the ring was reset under the reader) waits for the next packet.
        if (pos > count) pos = count;
        if (pos == count) return false;
        const uint32_t first = count > size ? count - size : 0;
        if (pos == 0 || pos < first) pos = first;
        // The oldest packet's slot is the one the writer fills next: a reader
        // overtaken there would race the writer for every packet after it, so
        // it resumes a little further on and reads a run of whole packets.
        if (overtaken && count >= size && pos < first + overtakenSkip) pos = first + overtakenSkip;
        if (copySlot(pos, out)) return true;
        // Overtaken during the copy (or the ring was reset): look at the counters again.
        overtaken = true;
    }
}

uint32_t ChanPacketRing::receivePacket(uint32_t pos, ChanPacket& out, const std::atomic<bool>* wanted,
                                       const uint32_t* generation)
{
    // Looked at after each copy too: a packet copied across a reset may be the next channel's.
    auto stillTheSame = [&] {
        if (generation && resets.load(std::memory_order_acquire) != *generation) throw ChannelEndedException();
    };
    stillTheSame();
    SystemServices& clock = *sys;
    const uint32_t start = clock.getTime();
    // Readers sleep until the writer signals a new packet; the wait runs on the
    // services' clock, so the time-out holds on a test's fake clock too. The
    // copy itself is made outside sleepLock, so a writer waking readers never
    // waits for one.
    while (!tryRead(pos, out)) {
        {
            std::unique_lock<std::mutex> guard(sleepLock);
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (next.load(std::memory_order_seq_cst) == pos) clock.waitForSignal(arrived, guard, waitSliceMs);
            sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
        // A packet that came in meanwhile is read, however late this thread woke.
        const bool nothingNew = next.load(std::memory_order_relaxed) == pos;
        if (nothingNew && clock.getTime() - start > readTimeout) throw TimeoutException("Timeout");
        if (wanted && !wanted->load(std::memory_order_relaxed)) throw StreamException("Reader stopped");
        stillTheSame();
    }
    stillTheSame();
    return pos + 1;
}

void ChanPacketRing::waitForPacket(uint32_t seen, int32_t ms)
{
    std::unique_lock<std::mutex> guard(sleepLock);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (next.load(std::memory_order_seq_cst) == seen) sys->waitForSignal(arrived, guard, ms);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void ChanPacketRing::reset()
{
    {
        std::lock_guard<std::mutex> guard(writing);
        resets.fetch_add(1, std::memory_order_release);
        newest.store(0, std::memory_order_relaxed);
        oldest.store(0, std::memory_order_relaxed);
        next.store(0, std::memory_order_seq_cst);
    }
    wakeReaders();
}

bool ChanPacketRing::peekSlot(uint32_t pos, uint32_t& type, uint32_t& len, uint64_t& first) const
{
    const Slot& slot = slots[pos % size];
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    if (slot.number.load(std::memory_order_acquire) != pos) return false;
    type = slot.type.load(std::memory_order_acquire);
    len = std::min(slot.len.load(std::memory_order_acquire), ChanPacket::maxData);
    first = 0;
    if (len > 0 && slot.filled.load(std::memory_order_acquire) > 0)
        first = word(const_cast<Payload&>(payloads[pos % size]), 0).load(std::memory_order_acquire);
    return slot.sequence.load(std::memory_order_relaxed) == before;
}

uint32_t ChanPacketRing::startBehindNewest(uint32_t bytes, uint32_t floor, DataStart mayStart) const
{
    const uint32_t count = next.load(std::memory_order_seq_cst);
    const uint32_t lowest = std::max(count > size ? count - size : 0, floor);
    uint32_t start = floor;
    uint64_t summed = 0;
    // Back from the newest packet. A slot the writer took meanwhile ends the
    // walk: the oldest packets are the ones it overwrites.
    for (uint32_t pos = count; pos-- > lowest;) {
        uint32_t type, len;
        uint64_t first;
        if (!peekSlot(pos, type, len, first)) break;
        if (type != ChanPacket::typeData) continue;
        summed += len;
        if (pos == lowest) break;
        uint8_t head[sizeof first];
        std::memcpy(head, &first, sizeof head);
        if (mayStart && !mayStart(head, std::min<uint32_t>(len, sizeof head))) continue;
        uint32_t before, unusedLen;
        uint64_t unusedFirst;
        if (!peekSlot(pos - 1, before, unusedLen, unusedFirst)) break;
        if (before != ChanPacket::typeSync) continue;
        start = pos - 1;
        if (summed >= bytes) return start;
    }
    return start;
}

namespace {

// A header cut to one packet's length would lose its last pages.
bool holdsWholeHeader(uint32_t len) { return len > 0 && len < ChanPacket::maxData; }

}  // namespace

uint32_t ChanPacketRing::wholeHeadAtOrBefore(uint32_t pos, uint32_t floor) const
{
    const uint32_t count = next.load(std::memory_order_seq_cst);
    const uint32_t lowest = std::max(count > size ? count - size : 0, floor);
    if (count == 0 || pos < lowest) return noPacket;
    for (uint32_t at = std::min(pos, count - 1) + 1; at-- > lowest;) {
        uint32_t type, len;
        uint64_t first;
        // Overwritten meanwhile: the older ones are gone too.
        if (!peekSlot(at, type, len, first)) return noPacket;
        if (type == ChanPacket::typeHead) return holdsWholeHeader(len) ? at : noPacket;
    }
    return noPacket;
}

uint32_t ChanPacketRing::headAfter(uint32_t pos, bool& whole) const
{
    const uint32_t count = next.load(std::memory_order_seq_cst);
    const uint32_t lowest = count > size ? count - size : 0;
    for (uint32_t at = std::max(pos + 1, lowest); at < count; ++at) {
        uint32_t type, len;
        uint64_t first;
        if (!peekSlot(at, type, len, first)) continue;  // overwritten as it was looked at: later ones remain
        if (type != ChanPacket::typeHead) continue;
        whole = holdsWholeHeader(len);
        return at;
    }
    return noPacket;
}
