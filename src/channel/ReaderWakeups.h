#pragma once
// The threads that each serve many readers of the channels at once (the
// node's stream loop). A ring with readers on such a thread wakes that thread
// once for each new packet, however many of its readers wait there, instead of
// waking every reader.

#include <cstdint>

class ReaderWakeups {
public:
    static constexpr uint32_t maxThreads = 64;  // one bit each

    // Wakes every thread whose bit is set in threads; from any thread, never blocks.
    virtual void wake(uint64_t threads) = 0;

protected:
    ~ReaderWakeups() = default;
};
