#pragma once
// The most recent 64 packets of a channel. One writer appends; any number of
// readers follow at their own pace, each keeping its own position. A reader
// that falls more than 64 packets behind skips to the oldest packet held; one
// that loses the race for the oldest packet skips a few packets further.
//
// A packet's bytes sit in one of 67 buffers: one for each slot, a spare the
// next packet is written into before it takes its slot's place (the slot's old
// buffer becoming the spare), the one the DATA packet the source is still
// filling grows in, and one for a description that waits for that packet. A
// reader pins the buffer it reads and checks that the slot still holds its
// packet; the writer, before it writes into a buffer that has left its slot,
// waits for the pins on it to go. So a reader may copy a packet
// out, or hand it to a socket straight from where it is stored (hold), and
// never sees it change meanwhile; the writer waits at most for a copy or a
// send that began before the packet left the ring. Counters are atomics, and
// no byte is written while anybody can read it, so no access is a data race.
//
// The packet being filled (beginPartial, appendPartial) lets players and
// downstream relays get the source's bytes as they come, not a packet's worth
// later: a reader may hold the bytes that have come so far (holdPartial), and
// takes the rest once the packet is stored whole (storePartial swaps its
// buffer into the slot, copying nothing). Its length is known from its start,
// so a relay stream can send its frame head first and its bytes as they come:
// the bytes on the wire are those of the packet stored. For that nothing may
// be stored between its start and its end; a description stored meanwhile
// (writeAfterFill) waits for it. A fill that ends otherwise (dropPartial, or
// stored with other bytes) is no more, and a relay stream in its middle ends.

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "channel/ChanPacket.h"
#include "core/Exceptions.h"

class ReaderWakeups;
class SystemServices;

// A reader's ring was reset under it: the channel it followed has ended.
class ChannelEndedException : public StreamException {
public:
    ChannelEndedException() : StreamException("Channel closed") {}
};

class ChanPacketRing {
public:
    ChanPacketRing();
    ChanPacketRing(const ChanPacketRing&) = delete;
    ChanPacketRing& operator=(const ChanPacketRing&) = delete;

    // The clock readers wait on; set once, before the ring is used.
    void attach(SystemServices& clock) { sys = &clock; }
    // The threads serving many readers at once that a new packet wakes; null: none.
    void attachWakeups(ReaderWakeups* threads) { wakeups.store(threads, std::memory_order_release); }

    static constexpr uint32_t size = 64;  // packet number P lives in slot P % size
    static constexpr uint32_t readTimeout = 30;  // seconds a reader waits for a new packet

    // Stores a copy of packet and gives the number it was stored under.
    uint32_t writePacket(const ChanPacket& packet);
    // Stores a copy of packet now or, while a DATA packet is being filled,
    // right after that one (relay streams are sending it frame by frame). For
    // descriptions, written by threads other than the source's: each says
    // all, so a later one waiting takes the place of an earlier one.
    void writeAfterFill(const ChanPacket& packet);
    // Copies packet number pos (0 = the oldest held, an overwritten number = the
    // oldest held, a number not yet written = wait for it) into out and gives the
    // number to ask for next. Throws TimeoutException "Timeout" after more than
    // 30 seconds without a new packet, and StreamException "Reader stopped"
    // within a second of *wanted turning false (the reader's thread was asked
    // to end), so a stopped connection never waits out the time-out.
    // With a generation (what generation() gave when the reader joined), a
    // reset since then throws ChannelEndedException at once: the reader ends,
    // or goes elsewhere, as soon as its channel does.
    uint32_t receivePacket(uint32_t pos, ChanPacket& out, const std::atomic<bool>* wanted = nullptr,
                           const uint32_t* generation = nullptr);
    // Counts the resets.
    uint32_t generation() const { return resets.load(std::memory_order_acquire); }
    // Sleeps until a packet numbered seen or later has been stored (or the
    // ring was reset), at most ms; returns at once when one already has.
    void waitForPacket(uint32_t seen, int32_t ms);
    // All counters back to 0; readers ahead of the new count wait for the next packet.
    void reset();

    // Whether a DATA packet can open a stream for a new listener, judged by its
    // first bytes (at most 8, fewer for a shorter packet).
    using DataStart = bool (*)(const uint8_t* first, uint32_t len);
    // Where a new listener starts so that it gets at least `bytes` of stream
    // data held before the newest packet: the SYNC packet in front of a DATA
    // packet that can open the stream, counting back from the newest one. Never
    // before `floor` (the packet after a header the listener got already) nor
    // before the oldest held; gives `floor` when no such start is held. A
    // DATA packet without its SYNC in front is never a start: the senders pass
    // on only the first DATA after each SYNC.
    uint32_t startBehindNewest(uint32_t bytes, uint32_t floor, DataStart mayStart = nullptr) const;
    // HEAD packets, where a stream whose header changes (a chained Ogg
    // stream) can be begun: the newest one numbered pos or lower, not below
    // floor nor the oldest held, and only when it holds its header whole (not
    // cut to one packet's length); the first one after pos, whole or not
    // (whole tells). noPacket when there is none.
    static constexpr uint32_t noPacket = UINT32_MAX;
    uint32_t wholeHeadAtOrBefore(uint32_t pos, uint32_t floor) const;
    uint32_t headAfter(uint32_t pos, bool& whole) const;

    // A packet held where the ring stores it: its bytes stay as they are until
    // it is let go, so they can be written to a socket without a copy first.
    // Let go soon (the writer waits for it once the packet leaves the ring);
    // moving it hands the hold on.
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept { *this = std::move(other); }
        Held& operator=(Held&& other) noexcept;
        ~Held() { release(); }
        void release();
        explicit operator bool() const { return pin != nullptr; }

        uint32_t number = 0;
        uint32_t type = 0;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        // The fill the packet grew in (see holdPartial), 0 for a packet stored at once.
        uint32_t fill = 0;
        // The length the packet has once whole: len, except for a part held
        // of the packet being filled.
        uint32_t whole = 0;

    private:
        friend class ChanPacketRing;
        std::atomic<uint32_t>* pin = nullptr;
    };
    // Holds packet pos, found as receivePacket finds it (pos is moved to the
    // packet held), without waiting: false when nothing new is there yet.
    bool hold(uint32_t& pos, Held& out);

    // The source's side of the packet being filled: beginPartial starts a
    // DATA packet of length bytes (at most a packet's worth), appendPartial
    // adds bytes to it and wakes readers, storePartial stores it whole once it
    // is complete (packet holds the same bytes; given, as to writePacket, in
    // case it does not: then, or when its length is another, the fill is
    // dropped and the packet stored as any other), dropPartial ends it
    // unstored (the input failed inside it). A fill may stay open while the
    // source changes (a relay's next upstream goes on with the same packet).
    // One thread, the source's, fills.
    void beginPartial(uint32_t length);
    void appendPartial(const void* bytes, uint32_t n);
    uint32_t storePartial(const ChanPacket& packet);
    void dropPartial();
    // The filling thread's own view of its fill: whether one is open, its
    // length, and the bytes it has so far (filledBytes()[0, filled())).
    bool filling() const { return partialOpen.load(std::memory_order_relaxed); }
    uint32_t fillLength() const { return uint32_t(partialId.load(std::memory_order_relaxed) >> 32); }
    uint32_t filled() const { return partialLen.load(std::memory_order_relaxed); }
    const uint8_t* filledBytes() const { return buffers[partialBuffer.load(std::memory_order_relaxed)].bytes; }
    // Holds what has come of the packet being filled, which is to be packet
    // pos (pos is the next number, nothing newer is stored): false when none is
    // being filled or pos is not next. out.fill tells the fill apart, and a
    // whole packet later held with the same fill is the rest of it.
    bool holdPartial(uint32_t pos, Held& out) const;
    // Counts every store, reset and byte added to the packet being filled:
    // whoever sees it unchanged has nothing new to read.
    uint32_t changes() const { return changeCount.load(std::memory_order_seq_cst); }

    // A thread of the wakeups (0 to 63) that has readers of this ring: each
    // later store wakes it, until it stops watching.
    void watch(uint32_t thread) { watchers.fetch_or(uint64_t(1) << thread, std::memory_order_seq_cst); }
    void unwatch(uint32_t thread) { watchers.fetch_and(~(uint64_t(1) << thread), std::memory_order_seq_cst); }

    uint32_t nextNumber() const { return next.load(std::memory_order_relaxed); }
    uint32_t newestNumber() const { return newest.load(std::memory_order_relaxed); }
    uint32_t oldestNumber() const { return oldest.load(std::memory_order_relaxed); }

private:
    // How long one wait lasts before the reader looks at its time-out again;
    // a new packet wakes readers at once.
    static constexpr int32_t waitSliceMs = 1000;
    static constexpr uint32_t bufferCount = size + 3;
    // Packets past the oldest where a reader that lost the race for it resumes.
    static constexpr uint32_t overtakenSkip = size / 8;

    // One packet as the ring holds it; its bytes are in buffers[buffer].
    struct Slot {
        std::atomic<uint32_t> sequence{0};  // odd while being changed
        std::atomic<uint32_t> number{0};    // the packet number held
        std::atomic<uint32_t> type{0};
        std::atomic<uint32_t> len{0};
        std::atomic<uint32_t> buffer{0};
        std::atomic<uint32_t> fill{0};  // the fill it grew in, 0: none
    };
    // Left uninitialised: a ring that never carries a stream (most channel
    // slots) then never touches its megabyte of payload.
    struct Payload {
        uint8_t bytes[ChanPacket::maxData];
    };

    // Pins and checks the slot of packet pos; false when it holds another packet.
    bool pinSlot(uint32_t pos, Held& out) const;
    // The type, length and first bytes (up to 8) of packet pos, when its slot
    // still holds it; false once it was overwritten.
    bool peekSlot(uint32_t pos, uint32_t& type, uint32_t& len, uint64_t& first) const;
    // Finds packet pos as the rules say and pins it; false when there is none yet.
    bool findAndPin(uint32_t& pos, Held& out);
    // Copies packet pos into out if it exists yet; pos is adjusted as the rules say.
    bool tryRead(uint32_t& pos, ChanPacket& out);
    // Until no reader pins the buffer.
    void awaitUnpinned(uint32_t buffer);
    // Under writing: stores a copy of the packet.
    uint32_t storeCopy(const ChanPacket& packet);
    // Stores the packet whose bytes are in buffer, which takes the slot's place.
    uint32_t storeFrom(uint32_t& buffer, uint32_t type, uint32_t len, uint32_t fill);
    // Under writing, once the fill has ended: the description that waited for it.
    void storeWaiting();
    // Wakes sleeping readers and watching threads, if there are any.
    void wakeReaders();

    std::array<Slot, size> slots{};
    // Readers pin a buffer while they read it, const as they are to the ring.
    mutable std::array<std::atomic<uint32_t>, bufferCount> pins{};
    std::array<Payload, bufferCount> buffers;
    uint32_t spare = size;  // the buffer the next packet is written into; the writer's own
    // The packet being filled, written by the source's thread alone: its
    // buffer (in no slot), which fill it is, whether one is open, and its
    // bytes so far. Within a fill bytes are only appended, past what readers
    // may be reading.
    std::atomic<uint32_t> partialBuffer{size + 1};
    // The fill (bumped at each begin, never 0) in the low half, the length
    // it has once whole in the high half: a reader takes both at once.
    std::atomic<uint64_t> partialId{0};
    std::atomic<bool> partialOpen{false};
    std::atomic<uint32_t> partialLen{0};
    // A description that waits for the fill to end, under writing; its bytes
    // in buffers[waitingBuffer], in no slot.
    uint32_t waitingBuffer = size + 2;
    bool waiting = false;
    uint32_t waitingType = 0, waitingLen = 0;
    std::atomic<uint32_t> changeCount{0};
    // Written by the writer; next is published after the slot it counts.
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> newest{0};
    std::atomic<uint32_t> oldest{0};
    std::atomic<uint32_t> resets{0};
    // Serialises writers (the source and a description update); readers never take it.
    std::mutex writing;
    // Readers going to sleep; the writer touches sleepLock only when this is
    // not zero, and then only for an empty critical section.
    std::atomic<uint32_t> sleepers{0};
    std::mutex sleepLock;
    std::condition_variable arrived;  // notified after each write and reset
    std::atomic<uint64_t> watchers{0};
    std::atomic<ReaderWakeups*> wakeups{nullptr};
    SystemServices* sys = nullptr;
};
