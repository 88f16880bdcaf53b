#pragma once
// The most recent 64 packets of a channel. One writer appends; any number of
// readers follow at their own pace, each keeping its own position. A reader
// that falls more than 64 packets behind skips to the oldest packet held.

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "channel/ChanPacket.h"

class SystemServices;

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
    uint32_t receivePacket(uint32_t pos, ChanPacket& out, const std::atomic<bool>* wanted = nullptr);
    // All counters back to 0; readers ahead of the new count wait for the next packet.
    void reset();

    uint32_t nextNumber() const { return next.load(std::memory_order_relaxed); }
    uint32_t newestNumber() const { return newest.load(std::memory_order_relaxed); }
    uint32_t oldestNumber() const { return oldest.load(std::memory_order_relaxed); }

private:
    // How long one wait lasts before the reader looks at its time-out again;
    // a new packet wakes readers at once.
    static constexpr int32_t waitSliceMs = 1000;

    // Copies packet pos into out if it exists yet; pos is adjusted as the rules
    // say. The caller holds lock.
    bool tryRead(uint32_t& pos, ChanPacket& out);

    std::array<ChanPacket, size> packets;
    // Written under lock; atomic so that status readers may look without it.
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> newest{0};
    std::atomic<uint32_t> oldest{0};
    std::mutex lock;
    std::condition_variable arrived;  // notified after each write and reset
    SystemServices* sys = nullptr;
};
