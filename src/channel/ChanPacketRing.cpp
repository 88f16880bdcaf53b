#include "channel/ChanPacketRing.h"

#include <algorithm>
#include <cstring>

#include "core/Exceptions.h"
#include "core/SystemServices.h"

uint32_t ChanPacketRing::writePacket(const ChanPacket& packet) { return store(packet, 0); }

uint32_t ChanPacketRing::storePartial(const ChanPacket& packet)
{
    const uint32_t fill = partialOpen.load(std::memory_order_relaxed) ? partialFill.load(std::memory_order_relaxed) : 0;
    // Closed before the packet is counted: a reader that sees the new count
    // also sees the fill closed, and never takes it for the packet after.
    partialOpen.store(false, std::memory_order_seq_cst);
    return store(packet, fill);
}

void ChanPacketRing::beginPartial()
{
    // The length is emptied before the new count is published, and bytes come
    // only after it: a reader that sees the new count never sees the old
    // length, and one that sees anything of this fill also sees the new count.
    uint32_t fill = partialFill.load(std::memory_order_relaxed) + 1;
    if (fill == 0) fill = 1;  // 0 stands for "no fill"
    partialLen.store(0, std::memory_order_relaxed);
    partialFill.store(fill, std::memory_order_seq_cst);
    partialOpen.store(true, std::memory_order_release);
}

void ChanPacketRing::appendPartial(const void* bytes, uint32_t n)
{
    const uint32_t len = partialLen.load(std::memory_order_relaxed);
    if (n == 0 || len >= ChanPacket::maxData) return;
    n = std::min(n, ChanPacket::maxData - len);
    const auto* from = static_cast<const uint8_t*>(bytes);
    // Word by word, the first and last perhaps shared with bytes already there
    // or not yet come: those keep their value, and the rest of a word is zeros.
    uint32_t at = len;
    const uint32_t end = len + n;
    while (at < end) {
        const uint32_t index = at / 8;
        const uint32_t offset = at % 8;
        const uint32_t take = std::min(8 - offset, end - at);
        uint64_t packed = offset ? word(partial, index).load(std::memory_order_relaxed) : 0;
        std::memcpy(reinterpret_cast<uint8_t*>(&packed) + offset, from + (at - len), take);
        word(partial, index).store(packed, std::memory_order_release);
        at += take;
    }
    // seq_cst pairs with the sleepers count, as next does in store.
    partialLen.store(end, std::memory_order_seq_cst);
    wakeReaders();
}

uint32_t ChanPacketRing::store(const ChanPacket& packet, uint32_t fill)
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
        slot.fill.store(fill, std::memory_order_release);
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

bool ChanPacketRing::copySlot(uint32_t pos, ChanPacket& out, uint32_t* fill)
{
    const Slot& slot = slots[pos % size];
    Payload& payload = payloads[pos % size];
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    if (slot.number.load(std::memory_order_acquire) != pos) return false;
    const uint32_t type = slot.type.load(std::memory_order_acquire);
    const uint32_t from = slot.fill.load(std::memory_order_acquire);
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
    if (fill) *fill = from;
    return true;
}

bool ChanPacketRing::tryRead(uint32_t& pos, ChanPacket& out, uint32_t* fill)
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
        if (copySlot(pos, out, fill)) return true;
        // Overtaken during the copy (or the ring was reset): look at the counters again.
        overtaken = true;
    }
}

uint32_t ChanPacketRing::receivePacket(uint32_t pos, ChanPacket& out, const std::atomic<bool>* wanted)
{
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
    }
    return pos + 1;
}

ChanPacketRing::PartialLook ChanPacketRing::copyPartial(uint32_t pos, LiveMark& mark, ChanPacket& out, LiveRead& read)
{
    const uint32_t fill = partialFill.load(std::memory_order_acquire);
    if (!partialOpen.load(std::memory_order_acquire)) return PartialLook::nothingNew;
    const uint32_t len = std::min(partialLen.load(std::memory_order_acquire), ChanPacket::maxData);
    const uint32_t from = mark.fill == fill ? mark.taken : 0;
    if (len <= from) return PartialLook::nothingNew;
    // Only the words holding new bytes, each to its own place in out.
    for (uint32_t i = from / 8; i < (len + 7) / 8; ++i) {
        const uint64_t copied = word(partial, i).load(std::memory_order_acquire);
        std::memcpy(out.data + i * 8, &copied, 8);
    }
    // The bytes are those of packet pos only while nothing has been stored
    // since (the fill itself included: it is closed before it is counted), and
    // a new fill begun meanwhile may have written any of those words.
    const bool stillPos = next.load(std::memory_order_acquire) == pos;
    const bool stillOpen = partialOpen.load(std::memory_order_acquire);
    if (!stillPos || !stillOpen || partialFill.load(std::memory_order_acquire) != fill) return PartialLook::changed;
    mark.fill = fill;
    mark.taken = len;
    out.type = ChanPacket::typeData;
    out.len = len;
    read.partial = true;
    read.from = from;
    return PartialLook::copied;
}

void ChanPacketRing::awaitMore(uint32_t pos, uint32_t start, const std::atomic<bool>* wanted)
{
    SystemServices& clock = *sys;
    const uint32_t seenLen = partialLen.load(std::memory_order_seq_cst);
    const uint32_t seenFill = partialFill.load(std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> guard(sleepLock);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (next.load(std::memory_order_seq_cst) == pos && partialLen.load(std::memory_order_seq_cst) == seenLen &&
            partialFill.load(std::memory_order_seq_cst) == seenFill)
            clock.waitForSignal(arrived, guard, waitSliceMs);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    const bool nothingNew = next.load(std::memory_order_relaxed) == pos &&
                            partialLen.load(std::memory_order_relaxed) == seenLen;
    if (nothingNew && clock.getTime() - start > readTimeout) throw TimeoutException("Timeout");
    if (wanted && !wanted->load(std::memory_order_relaxed)) throw StreamException("Reader stopped");
}

uint32_t ChanPacketRing::receiveLive(uint32_t pos, LiveMark& mark, ChanPacket& out, LiveRead& read,
                                     const std::atomic<bool>* wanted)
{
    const uint32_t start = sys->getTime();
    for (;;) {
        uint32_t fill = 0;
        if (tryRead(pos, out, &fill)) {
            read.partial = false;
            read.from = 0;
            // The rest of a packet the reader took the start of while it was being filled.
            if (fill != 0 && fill == mark.fill) {
                read.from = std::min(mark.taken, out.len);
                mark = LiveMark{};
            }
            return pos + 1;
        }
        switch (copyPartial(pos, mark, out, read)) {
        case PartialLook::copied:
            return pos;
        case PartialLook::changed:
            continue;
        case PartialLook::nothingNew:
            break;
        }
        awaitMore(pos, start, wanted);
    }
}

void ChanPacketRing::reset()
{
    {
        std::lock_guard<std::mutex> guard(writing);
        partialOpen.store(false, std::memory_order_relaxed);
        newest.store(0, std::memory_order_relaxed);
        oldest.store(0, std::memory_order_relaxed);
        next.store(0, std::memory_order_seq_cst);
    }
    wakeReaders();
}
