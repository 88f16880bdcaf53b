#include "core/RateCappedStream.h"

#include <algorithm>

#include "core/SystemServices.h"

RateCappedStream::RateCappedStream(Stream* innerStream, SystemServices& clock, int64_t bytesPerSecond)
    : WrappedStream(innerStream), sys(clock), perSecond(std::max<int64_t>(bytesPerSecond, 0)), allowance(perSecond),
      lastRefill(clock.getTime())
{
}

int32_t RateCappedStream::read(void* dest, int32_t n) { return pay(inner->read(dest, n)); }

int32_t RateCappedStream::readSome(void* dest, int32_t n) { return pay(inner->readSome(dest, n)); }

int32_t RateCappedStream::pay(int32_t got)
{
    if (perSecond == 0 || got <= 0) return got;
    allowance -= got;
    if (allowance >= 0) return got;
    refill();
    // What is owed is at most one read beyond a second's allowance, so this
    // ends within a few seconds even if the clock ticks slowly.
    while (allowance < 0) {
        int64_t ms = std::clamp<int64_t>(-allowance * 1000 / perSecond, 50, 1000);
        sys.sleep(int32_t(ms));
        refill();
    }
    return got;
}

void RateCappedStream::refill()
{
    uint32_t now = sys.getTime();
    // A clock set back only restarts the count.
    if (now > lastRefill) allowance = std::min(perSecond, allowance + int64_t(now - lastRefill) * perSecond);
    lastRefill = now;
}
