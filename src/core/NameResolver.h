#pragma once
// Host-name lookups through the operating system's resolver; both block the
// calling thread. Implemented by the platform layer.

#include <cstdint>

// Resolves text to its first IPv4 address (host byte order); false when nothing is found.
bool resolveHost(const char* text, uint32_t* firstAddress);
// The first IPv4 address of text, or of this machine's own name when text is null; 0 when none.
uint32_t resolveIPv4(const char* text);
