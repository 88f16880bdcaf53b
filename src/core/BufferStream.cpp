/*
 * Moves whole requests or nothing: with size 10 and pos 8, a read of 4 leaves pos at 8.
 */
#include "core/BufferStream.h"

#include <cstring>

int32_t BufferStream::read(void* dest, int32_t n)
{
    if (n <= 0) return 0;
    // Widened to 64 bits so the sum cannot overflow.
    if (int64_t(pos) + n > size) {
        std::memset(dest, 0, size_t(n));
        return 0;
    }
    std::memcpy(dest, buffer + pos, size_t(n));
    pos += n;
    return n;
}

void BufferStream::write(const void* src, int32_t n)
{
    if (n <= 0 || int64_t(pos) + n > size) return;
    std::memcpy(buffer + pos, src, size_t(n));
    pos += n;
}
