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
    fill = other.fill;
    whole = other.whole;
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
        number = storeCopy(packet);
    }
    wakeReaders();
    return number;
}

uint32_t ChanPacketRing::storeCopy(const ChanPacket& packet)
{
    const uint32_t len = packet.len > ChanPacket::maxData ? ChanPacket::maxData : packet.len;
    // The spare is in no slot: only a reader that pinned it before it left
    // its slot can be reading it.
    awaitUnpinned(spare);
    std::memcpy(buffers[spare].bytes, packet.data, len);
    return storeFrom(spare, packet.type, len, 0);
}

uint32_t ChanPacketRing::storeFrom(uint32_t& buffer, uint32_t type, uint32_t len, uint32_t fill)
{
    const uint32_t number = next.load(std::memory_order_relaxed);
    Slot& slot = slots[number % size];
    const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    // seq_cst pairs with a reader's pin: either the reader sees the slot
    // change, or the writer of the buffer that leaves it sees the pin.
    slot.sequence.store(sequence + 1, std::memory_order_seq_cst);
    const uint32_t leaving = slot.buffer.load(std::memory_order_relaxed);
    slot.buffer.store(buffer, std::memory_order_release);
    buffer = leaving;
    slot.number.store(number, std::memory_order_release);
    slot.type.store(type, std::memory_order_release);
    slot.len.store(len, std::memory_order_release);
    slot.fill.store(fill, std::memory_order_release);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    newest.store(number, std::memory_order_relaxed);
    const uint32_t count = number + 1;
    oldest.store(count > size ? count - size : 0, std::memory_order_relaxed);
    changeCount.fetch_add(1, std::memory_order_seq_cst);
    // seq_cst pairs with the sleepers count and the watchers: either a
    // reader about to sleep sees the new count, or this writer sees the reader.
    next.store(count, std::memory_order_seq_cst);
    return number;
}

void ChanPacketRing::writeAfterFill(const ChanPacket& packet)
{
    {
        std::lock_guard<std::mutex> guard(writing);
        if (partialOpen.load(std::memory_order_relaxed)) {
            // Stored once the fill ends; the buffer left its slot when the
            // last waiting one was stored, so a reader may still be at it.
            const uint32_t len = std::min(packet.len, ChanPacket::maxData);
            awaitUnpinned(waitingBuffer);
            std::memcpy(buffers[waitingBuffer].bytes, packet.data, len);
            waitingType = packet.type;
            waitingLen = len;
            waiting = true;
            return;
        }
        storeCopy(packet);
    }
    wakeReaders();
}

void ChanPacketRing::storeWaiting()
{
    if (!waiting) return;
    waiting = false;
    storeFrom(waitingBuffer, waitingType, waitingLen, 0);
}

void ChanPacketRing::beginPartial(uint32_t length)
{
    const uint32_t buffer = partialBuffer.load(std::memory_order_relaxed);
    // Left its slot at the last stored fill: a reader of that old packet may
    // still be at it.
    awaitUnpinned(buffer);
    uint32_t fill = uint32_t(partialId.load(std::memory_order_relaxed)) + 1;
    if (fill == 0) fill = 1;  // 0 stands for "no fill"
    const uint64_t whole = std::min(length, ChanPacket::maxData);
    // Under writing: a description is stored either before the fill begins
    // or after it ends, never inside a packet a relay stream is framing.
    std::lock_guard<std::mutex> guard(writing);
    partialOpen.store(false, std::memory_order_seq_cst);
    partialLen.store(0, std::memory_order_relaxed);
    partialId.store(whole << 32 | fill, std::memory_order_seq_cst);
    partialOpen.store(true, std::memory_order_seq_cst);
}

void ChanPacketRing::appendPartial(const void* bytes, uint32_t n)
{
    const uint32_t len = partialLen.load(std::memory_order_relaxed);
    const uint32_t whole = fillLength();
    if (n == 0 || len >= whole) return;
    n = std::min(n, whole - len);
    // Past every byte a reader may be reading: those stop at len.
    std::memcpy(buffers[partialBuffer.load(std::memory_order_relaxed)].bytes + len, bytes, n);
    partialLen.store(len + n, std::memory_order_release);
    changeCount.fetch_add(1, std::memory_order_seq_cst);
    wakeReaders();
}

uint32_t ChanPacketRing::storePartial(const ChanPacket& packet)
{
    const uint32_t len = packet.len > ChanPacket::maxData ? ChanPacket::maxData : packet.len;
    // A fill that is not this packet is no more (a relay stream that framed
    // it with its length cannot go on): the packet is stored as any other.
    if (!partialOpen.load(std::memory_order_relaxed) || partialLen.load(std::memory_order_relaxed) != len ||
        fillLength() != len) {
        dropPartial();
        return writePacket(packet);
    }
    uint32_t number;
    {
        std::lock_guard<std::mutex> guard(writing);
        // Closed before the packet is counted: a reader that sees the new
        // count also sees the fill closed, and never takes it for the packet after.
        partialOpen.store(false, std::memory_order_seq_cst);
        uint32_t buffer = partialBuffer.load(std::memory_order_relaxed);
        number = storeFrom(buffer, ChanPacket::typeData, len, uint32_t(partialId.load(std::memory_order_relaxed)));
        partialBuffer.store(buffer, std::memory_order_release);
        storeWaiting();
    }
    wakeReaders();
    return number;
}

void ChanPacketRing::dropPartial()
{
    {
        std::lock_guard<std::mutex> guard(writing);
        if (!partialOpen.exchange(false, std::memory_order_seq_cst)) return;
        changeCount.fetch_add(1, std::memory_order_seq_cst);
        storeWaiting();
    }
    wakeReaders();
}

bool ChanPacketRing::holdPartial(uint32_t pos, Held& out) const
{
    const uint64_t id = partialId.load(std::memory_order_seq_cst);
    if (!partialOpen.load(std::memory_order_seq_cst)) return false;
    if (next.load(std::memory_order_seq_cst) != pos) return false;
    const uint32_t buffer = partialBuffer.load(std::memory_order_acquire);
    std::atomic<uint32_t>& pin = pins[buffer];
    pin.fetch_add(1, std::memory_order_seq_cst);
    // Still open, that fill, in that buffer and still to be packet pos: the
    // writer begins the next fill in this buffer only once the pin has gone.
    // Open is looked at first: seen open after the pin, it is either this
    // fill's (whose end comes later, and any next fill in this buffer waits
    // for the pin) or a later fill's, whose number is then seen too.
    const uint32_t len = std::min(partialLen.load(std::memory_order_acquire), ChanPacket::maxData);
    if (!partialOpen.load(std::memory_order_seq_cst) || partialId.load(std::memory_order_seq_cst) != id ||
        partialBuffer.load(std::memory_order_seq_cst) != buffer || next.load(std::memory_order_seq_cst) != pos) {
        pin.fetch_sub(1, std::memory_order_release);
        return false;
    }
    out.release();
    out.pin = &pin;
    out.number = pos;
    out.type = ChanPacket::typeData;
    out.len = len;
    out.fill = uint32_t(id);
    out.whole = uint32_t(id >> 32);
    out.data = buffers[buffer].bytes;
    return true;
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
    const uint32_t fill = slot.fill.load(std::memory_order_acquire);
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
    out.fill = fill;
    out.whole = out.len;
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
        partialOpen.store(false, std::memory_order_relaxed);
        waiting = false;
        changeCount.fetch_add(1, std::memory_order_seq_cst);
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
