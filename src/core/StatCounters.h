#pragma once
// The node's table of 42 counters with per-second rates. Counters are
// updated from many threads without a lock; exact totals are not required.
// They are 64 bits wide: the byte counters of a busy node would pass 4 GiB
// within the hour, and monitoring takes a counter going back for a restart.

#include <array>
#include <atomic>
#include <cstdint>

class StatCounters {
public:
    static constexpr int count = 42;

    enum Index : int {
        queryIn = 2, queryOut = 3,
        pingIn = 4, pingOut = 5,
        pongIn = 6, pongOut = 7,
        pushIn = 8, pushOut = 9,
        hitIn = 10, hitOut = 11,
        otherIn = 12, otherOut = 13,
        dropped = 14, duplicate = 15, accepted = 16, old = 17,
        hops1 = 19,  // packets received with hop count h are at 18 + h, h from 1 to 10
        packetsIn = 29, packetsOut = 30,
        routed = 31, broadcast = 32, discarded = 33, dead = 34,
        packetBytesIn = 35, packetBytesOut = 36,
        bytesIn = 38, bytesOut = 39,
        localBytesIn = 40, localBytesOut = 41,
    };

    void reset();
    void add(int index, uint64_t amount = 1) { current[index].fetch_add(amount, std::memory_order_relaxed); }
    uint64_t total(int index) const { return current[index].load(std::memory_order_relaxed); }
    uint64_t perSec(int index) const { return perSecond[index].load(std::memory_order_relaxed); }

    // Recomputes the rates when at least 5 seconds have passed since the last update.
    void updateRates(uint32_t now);

private:
    std::array<std::atomic<uint64_t>, count> current{};
    std::array<std::atomic<uint64_t>, count> last{};
    std::array<std::atomic<uint64_t>, count> perSecond{};
    std::atomic<uint32_t> lastUpdate{0};
};

