#include "core/WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/FakeServices.h"

using namespace std::chrono_literals;

// The fake clock moves by every wait it is asked for, so an unchanged clock
// shows that no wait happened.
TEST(WakeSignal, ARingBetweenMarkAndWaitIsNotLost)
{
    FakeServices clock(1000);
    WakeSignal wake;
    const uint64_t seen = wake.mark();
    wake.ring();
    wake.wait(clock, seen, 5000);
    EXPECT_EQ(clock.getTime(), 1000u);

    // Nothing rung since the new mark: the wait runs its whole length.
    wake.wait(clock, wake.mark(), 5000);
    EXPECT_EQ(clock.getTime(), 1005u);
}

TEST(WakeSignal, ARingWakesEveryThreadAsleepOnIt)
{
    FakeServices clock(1000);
    clock.realSleep = true;  // the waits block for real, up to ten minutes
    WakeSignal wake;
    std::atomic<int> woken{0};
    std::atomic<int> asleep{0};
    std::thread waiters[3];
    for (std::thread& t : waiters)
        t = std::thread([&] {
            const uint64_t seen = wake.mark();
            asleep.fetch_add(1);
            while (wake.mark() == seen) wake.wait(clock, seen, 600000);
            woken.fetch_add(1);
        });
    while (asleep.load() < 3) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0);
    wake.ring();
    for (int i = 0; i < 1000 && woken.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(woken.load(), 3);
    for (std::thread& t : waiters) t.join();
}
