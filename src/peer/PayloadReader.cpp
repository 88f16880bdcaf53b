/*
 * Walks a packet payload with a position that stops at the end, so a short payload yields zeros or
 * empty text instead of an overrun.
 */
#include "peer/PayloadReader.h"

#include <cstring>

bool TextView::startsWith(const char* prefix) const
{
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(data, prefix, n) == 0;
}

// Keeps what is there: asking for 4 bytes with 3 left gives those 3 and one zero.
void PayloadReader::read(void* dest, uint32_t n)
{
    uint32_t available = n > remaining() ? remaining() : n;
    if (available) std::memcpy(dest, data + pos, available);
    if (available < n) std::memset(static_cast<uint8_t*>(dest) + available, 0, n - available);
    pos += available;
}

// All or nothing: a value cut short reads as zeros and ends the payload.
void PayloadReader::readWhole(void* dest, uint32_t n)
{
    if (n > remaining()) {
        std::memset(dest, 0, n);
        pos = size;
        return;
    }
    std::memcpy(dest, data + pos, n);
    pos += n;
}

TextView PayloadReader::view(uint32_t n)
{
    TextView v;
    if (n <= remaining()) v = {reinterpret_cast<const char*>(data + pos), n};
    skip(n);
    return v;
}

// With "abc", a zero and more, returns length 3 and advances 4.
TextView PayloadReader::text(uint32_t maxScan)
{
    uint32_t limit = maxScan < remaining() ? maxScan : remaining();
    const char* start = reinterpret_cast<const char*>(data + pos);
    const void* zero = std::memchr(start, 0, limit);
    if (zero) {
        auto length = uint32_t(static_cast<const char*>(zero) - start);
        pos += length + 1;
        return {start, length};
    }
    pos += limit;
    return {start, limit};
}

void PayloadReader::skip(uint32_t n) { pos += n > remaining() ? remaining() : n; }
