#pragma once
// The most recent 64 packets of a channel. One writer appends; any number of
// readers follow at their own pace, each keeping its own position. A reader
// that falls more than 64 packets behind skips to the oldest packet held; one
// overtaken while it copies skips a few packets further.
//
// Readers copy packets out without any lock: each slot carries a sequence
// count that is odd while the writer fills it, and a reader keeps its copy only
// when the count was even before and unchanged after. Every shared word is an
// atomic, so the writer never waits for a reader and no copy is a data race.

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "channel/ChanPacket.h"
#include "core/Exceptions.h"

class SystemServices;

// A reader's ring was reset under it: the channel it followed has ended.
class ChannelEndedException : public StreamException {
public:
    ChannelEndedException() : StreamException("Channel closed") {}
};

class ChanPacketRing {
public:
    // The clock readers wait on; set once, before the ring is used.
    void attach(SystemServices& clock) { sys = &clock; }

    static constexpr uint32_t size = 64;  // packet number P lives in slot P % size
    static constexpr uint32_t readTimeout = 30;  // seconds a reader waits for a new packet

    // Stores a copy of packet and gives the number it was stored under.
    uint32_t writePacket(const ChanPacket& packet);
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

    uint32_t nextNumber() const { return next.load(std::memory_order_relaxed); }
    uint32_t newestNumber() const { return newest.load(std::memory_order_relaxed); }
    uint32_t oldestNumber() const { return oldest.load(std::memory_order_relaxed); }

private:
    // How long one wait lasts before the reader looks at its time-out again;
    // a new packet wakes readers at once.
    static constexpr int32_t waitSliceMs = 1000;
    static constexpr uint32_t wordCount = ChanPacket::maxData / 8;
    // Packets past the oldest where a reader overtaken mid-copy resumes.
    static constexpr uint32_t overtakenSkip = size / 8;

    // One packet as the ring holds it: its counters here, its payload in the
    // slot's Payload. The payload is kept as 64-bit words that are only ever
    // accessed atomically: the writer stores them with release and readers load
    // them with acquire, so a reader that sees any word of a newer packet also
    // sees the odd sequence count stored before it, and drops the copy.
    struct Slot {
        std::atomic<uint32_t> sequence{0};  // odd while being written
        std::atomic<uint32_t> number{0};    // the packet number held
        std::atomic<uint32_t> type{0};
        std::atomic<uint32_t> len{0};
        // Words of the payload ever written: a reader that sees a newer length
        // mid-write copies no further, never a word that holds nothing yet.
        std::atomic<uint32_t> filled{0};
    };
    // Plain words behind std::atomic_ref, left uninitialised: a word is read
    // only once it has been written (see filled), and a ring that never carries
    // a stream (most channel slots) then never touches its megabyte of payload.
    struct Payload {
        alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t words[wordCount];
    };
    static std::atomic_ref<uint64_t> word(Payload& payload, uint32_t i) { return std::atomic_ref<uint64_t>(payload.words[i]); }

    // Copies packet pos into out if it exists yet; pos is adjusted as the rules say.
    bool tryRead(uint32_t& pos, ChanPacket& out);
    // One attempt at copying the packet numbered pos out of its slot; false
    // when the slot holds another packet or was rewritten during the copy.
    bool copySlot(uint32_t pos, ChanPacket& out);
    // Wakes sleeping readers, if there are any.
    void wakeReaders();
    // The type, length and first payload word of packet pos, when its slot
    // still holds it whole; false once it was overwritten.
    bool peekSlot(uint32_t pos, uint32_t& type, uint32_t& len, uint64_t& first) const;

    std::array<Slot, size> slots;
    std::array<Payload, size> payloads;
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
    SystemServices* sys = nullptr;
};
