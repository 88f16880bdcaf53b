#include "core/WakeSignal.h"

#include "core/SystemServices.h"

void WakeSignal::ring()
{
    {
        // Under the lock, so a waiter that has just seen the old count is
        // already asleep on the condition when it is notified.
        std::lock_guard<std::mutex> guard(lock);
        rings.fetch_add(1, std::memory_order_acq_rel);
    }
    rung.notify_all();
}

void WakeSignal::wait(SystemServices& clock, uint64_t seen, int32_t ms)
{
    std::unique_lock<std::mutex> guard(lock);
    if (rings.load(std::memory_order_acquire) != seen) return;
    clock.waitForSignal(rung, guard, ms);
}
