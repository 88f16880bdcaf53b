#include "core/Socket.h"

#include <algorithm>
#include <chrono>
#include <thread>

bool Socket::waitForInput(int32_t ms)
{
    // The pause a polling loop used to take; such a socket is polled still.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0, 10)));
    return true;
}

void Socket::noteSent(const void* data, int32_t n)
{
    if (n <= 0) return;
    if (sent < opening.size()) {
        const size_t take = std::min(size_t(n), opening.size() - size_t(sent));
        std::copy_n(static_cast<const char*>(data), take, opening.data() + sent);
    }
    sent += uint64_t(n);
}
