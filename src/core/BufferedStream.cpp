/*
 * Gathers writes in memory and passes them on in order, flushing before the inner stream is read
 * or closed.
 */
#include "core/BufferedStream.h"

#include <algorithm>
#include <cstring>

BufferedStream::~BufferedStream()
{
    try {
        flush();
    } catch (...) {
    }
}

int32_t BufferedStream::read(void* dest, int32_t n)
{
    flush();
    return inner->read(dest, n);
}

std::string_view BufferedStream::heldBytes()
{
    flush();
    return inner->heldBytes();
}

void BufferedStream::write(const void* src, int32_t n)
{
    const auto* p = static_cast<const char*>(src);
    while (n > 0) {
        int32_t take = std::min(n, capacity - used);
        std::memcpy(buffer.data() + used, p, size_t(take));
        used += take;
        p += take;
        n -= take;
        // Flushing at exactly capacity keeps take above zero next turn; from empty, 40000 bytes
        // give two writes of 16384 and leave 7232 held.
        if (used == capacity) flush();
    }
}

void BufferedStream::close()
{
    try {
        flush();
    } catch (...) {
        // A failed flush must not leave the inner stream open.
        inner->close();
        throw;
    }
    inner->close();
}

void BufferedStream::flush()
{
    int32_t n = used;
    used = 0;
    if (n <= 0) return;
    handedOn = true;
    inner->write(buffer.data(), n);
}
