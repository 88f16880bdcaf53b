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
