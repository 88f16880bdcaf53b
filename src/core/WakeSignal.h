#pragma once
// Lets a thread sleep until something it acts on has changed, or until its own
// next deadline, instead of polling. Whoever changes such a thing rings it.
//
// A ring between a pass and the wait after it is never lost: the thread notes
// mark() before its pass and sleeps only while the count is still that mark.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SystemServices;

class WakeSignal {
public:
    uint64_t mark() const { return rings.load(std::memory_order_acquire); }

    // Wakes every thread waiting now; a thread between its mark and its wait
    // does not start to sleep.
    void ring();

    // Returns at once when rung since seen; otherwise sleeps at most ms of
    // clock's time (it may return earlier, as any wait may).
    void wait(SystemServices& clock, uint64_t seen, int32_t ms);

private:
    std::mutex lock;
    std::condition_variable rung;
    std::atomic<uint64_t> rings{0};
};
