#pragma once
// A loopback TCP port that nobody listens on right now, found by letting the
// kernel pick one for a throwaway socket.

#include <cstdint>

uint16_t freeLoopbackPort();
