#pragma once
// Holds reading from another stream to a number of bytes per second, so a
// source far faster than it claims to be cannot take a whole core and pass
// that speed on. Waits on the services' clock, in whole seconds: a reader may
// take up to one second's allowance at once, then sleeps until the clock has
// paid back what it read beyond it.

#include <cstdint>

#include "core/WrappedStream.h"

class SystemServices;

class RateCappedStream : public WrappedStream {
public:
    // bytesPerSecond 0 or below: reads pass straight through.
    RateCappedStream(Stream* innerStream, SystemServices& clock, int64_t bytesPerSecond);

    int32_t read(void* dest, int32_t n) override;
    int32_t readSome(void* dest, int32_t n) override;

private:
    void refill();
    // Counts got bytes against the allowance, sleeping off what is owed.
    int32_t pay(int32_t got);

    SystemServices& sys;
    int64_t perSecond;
    int64_t allowance;  // bytes that may still be read before waiting; below 0 is owed
    uint32_t lastRefill;
};
