#pragma once
// How many connections of one kind may start within a stretch of time, for
// connections that outside input asks for: whatever asks, the node opens no
// more than that many in any window.

#include <cstdint>
#include <mutex>

class ConnectionBudget {
public:
    ConnectionBudget(int32_t perWindow, uint32_t windowSeconds) : perWindow(perWindow), windowSeconds(windowSeconds) {}
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // One more connection now (seconds of the node's clock), or false when
    // this window's are spent.
    bool take(uint32_t now)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (used == 0 || now - windowStart >= windowSeconds) {
            windowStart = now;
            used = 0;
        }
        if (used >= perWindow) return false;
        ++used;
        return true;
    }

    const int32_t perWindow;
    const uint32_t windowSeconds;

private:
    std::mutex lock;
    uint32_t windowStart = 0;
    int32_t used = 0;
};
