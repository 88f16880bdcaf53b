/*
 * Zeroes the counter table and turns counts into per-second rates, each the growth since the last
 * update divided by the seconds between.
 */
#include "core/StatCounters.h"

void StatCounters::reset()
{
    for (int i = 0; i < count; ++i) {
        current[i].store(0, std::memory_order_relaxed);
        last[i].store(0, std::memory_order_relaxed);
        perSecond[i].store(0, std::memory_order_relaxed);
    }
    lastUpdate.store(0, std::memory_order_relaxed);
}

void StatCounters::updateRates(uint32_t now)
{
    uint32_t elapsed = now - lastUpdate.load(std::memory_order_relaxed);
    // Also keeps the division below from seeing 0. A counter that went from 1000 to 1600 in 6
    // seconds gets a rate of 100.
    if (elapsed < 5) return;
    for (int i = 0; i < count; ++i) {
        uint64_t value = current[i].load(std::memory_order_relaxed);
        perSecond[i].store((value - last[i].load(std::memory_order_relaxed)) / elapsed, std::memory_order_relaxed);
        last[i].store(value, std::memory_order_relaxed);
    }
    lastUpdate.store(now, std::memory_order_relaxed);
}
