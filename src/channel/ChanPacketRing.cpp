#include "channel/ChanPacketRing.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "channel/ReaderWakeups.h"
#include "core/Exceptions.h"
#include "core/SystemServices.h"

ChanPacketRing::ChanPacketRing()
{
    for (uint32_t i = 0; i < size; ++i) slots[i].buffer.store(i, std::memory_order_relaxed);
}

ChanPacketRing::Held& ChanPacketRing::Held::operator=(Held&& other) noexcept
{
    if (this == &other) return *this;
    release();
    number = other.number;
    type = other.type;
    len = other.len;
    data = other.data;
    pin = other.pin;
    other.pin = nullptr;
    other.data = nullptr;
    return *this;
}

void ChanPacketRing::Held::release()
{
    if (!pin) return;
    // Release: the writer that sees the pin gone also sees every read of the bytes done.
    pin->fetch_sub(1, std::memory_order_release);
    pin = nullptr;
    data = nullptr;
}

void ChanPacketRing::awaitUnpinned(uint32_t buffer)
{
    // A pin lasts one copy or one send that does not wait, and only a reader
    // that was still at the oldest packet when it left the ring can hold one here.
    while (pins[buffer].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

uint32_t ChanPacketRing::writePacket(const ChanPacket& packet)
{
    uint32_t number;
    {
        std::lock_guard<std::mutex> guard(writing);
        number = next.load(std::memory_order_relaxed);
        const uint32_t len = packet.len > ChanPacket::maxData ? ChanPacket::maxData : packet.len;
        // The spare is in no slot: only a reader that pinned it before it left
        // its slot can be reading it.
        awaitUnpinned(spare);
        std::memcpy(buffers[spare].bytes, packet.data, len);

        Slot& slot = slots[number % size];
        const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
        // seq_cst pairs with a reader's pin: either the reader sees the slot
        // change, or the writer of the buffer that leaves it sees the pin.
        slot.sequence.store(sequence + 1, std::memory_order_seq_cst);
        const uint32_t leaving = slot.buffer.load(std::memory_order_relaxed);
        slot.buffer.store(spare, std::memory_order_release);
        spare = leaving;
        slot.number.store(number, std::memory_order_release);
        slot.type.store(packet.type, std::memory_order_release);
        slot.len.store(len, std::memory_order_release);
        slot.sequence.store(sequence + 2, std::memory_order_release);
        newest.store(number, std::memory_order_relaxed);
        const uint32_t count = number + 1;
        oldest.store(count > size ? count - size : 0, std::memory_order_relaxed);
        // seq_cst pairs with the sleepers count and the watchers: either a
        // reader about to sleep sees the new count, or this writer sees the reader.
        next.store(count, std::memory_order_seq_cst);
    }
    wakeReaders();
    return number;
}

void ChanPacketRing::wakeReaders()
{
    if (const uint64_t threads = watchers.load(std::memory_order_seq_cst))
        if (ReaderWakeups* loop = wakeups.load(std::memory_order_acquire)) loop->wake(threads);
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    // A reader holds sleepLock only from its last look at the count until it
    // sleeps; passing through the lock puts this notify after that point.
    { std::lock_guard<std::mutex> guard(sleepLock); }
    arrived.notify_all();
}

bool ChanPacketRing::pinSlot(uint32_t pos, Held& out) const
{
    const Slot& slot = slots[pos % size];
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    const uint32_t buffer = slot.buffer.load(std::memory_order_acquire);
    const uint32_t number = slot.number.load(std::memory_order_acquire);
    const uint32_t type = slot.type.load(std::memory_order_acquire);
    const uint32_t len = slot.len.load(std::memory_order_acquire);
    std::atomic<uint32_t>& pin = pins[buffer];
    pin.fetch_add(1, std::memory_order_seq_cst);
    // Unchanged since before the pin: the buffer is still the slot's, and the
    // writer that later makes it the spare waits for this pin.
    if (slot.sequence.load(std::memory_order_seq_cst) != before || number != pos) {
        pin.fetch_sub(1, std::memory_order_release);
        return false;
    }
    out.release();
    out.pin = &pin;
    out.number = pos;
    out.type = type;
    out.len = std::min(len, ChanPacket::maxData);
    out.data = buffers[buffer].bytes;
    return true;
}

bool ChanPacketRing::peekSlot(uint32_t pos, uint32_t& type, uint32_t& len, uint64_t& first) const
{
    Held held;
    if (!pinSlot(pos, held)) return false;
    type = held.type;
    len = held.len;
    first = 0;
    std::memcpy(&first, held.data, std::min<uint32_t>(len, sizeof first));
    return true;
}

bool ChanPacketRing::findAndPin(uint32_t& pos, Held& out)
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
        // that lost it there would race the writer for every packet after it,
        // so it resumes a little further on and reads a run of whole packets.
        if (overtaken && count >= size && pos < first + overtakenSkip) pos = first + overtakenSkip;
        if (pinSlot(pos, out)) return true;
        // The slot moved on before the pin (or the ring was reset): look at the counters again.
        overtaken = true;
    }
}

bool ChanPacketRing::hold(uint32_t& pos, Held& out) { return findAndPin(pos, out); }

bool ChanPacketRing::tryRead(uint32_t& pos, ChanPacket& out)
{
    Held held;
    if (!findAndPin(pos, held)) return false;
    out.type = held.type;
    out.len = held.len;
    std::memcpy(out.data, held.data, held.len);
    return true;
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
