/*
 * Takes fields off the front of a memory block; the integer reads all go through one bounded copy.
 * pos never passes size, so remaining cannot wrap.
 */
#include "core/ByteCursor.h"

#include <cstring>

#include "core/ByteOrder.h"

void ByteCursor::read(void* dest, uint32_t n)
{
    uint32_t available = n > remaining() ? remaining() : n;
    if (available) std::memcpy(dest, data + pos, available);
    // With only the bytes 34 12 (hex) left, u32 gives 0x1234 and sets the mark.
    if (available < n) {
        std::memset(static_cast<uint8_t*>(dest) + available, 0, n - available);
        ranShort = true;
    }
    pos += available;
}

void ByteCursor::skip(uint32_t n)
{
    if (n > remaining()) {
        ranShort = true;
        n = remaining();
    }
    pos += n;
}

ByteCursor ByteCursor::take(uint32_t n)
{
    uint32_t start = pos;
    skip(n);
    return ByteCursor(data + start, pos - start);
}

uint8_t ByteCursor::u8()
{
    uint8_t b = 0;
    read(&b, 1);
    return b;
}

uint16_t ByteCursor::u16()
{
    uint8_t b[2];
    read(b, 2);
    return getLE16(b);
}

uint32_t ByteCursor::u32()
{
    uint8_t b[4];
    read(b, 4);
    return getLE32(b);
}

uint64_t ByteCursor::u64()
{
    // Two statements fix the order; within one expression either half could be read first.
    uint64_t low = u32();
    uint64_t high = u32();
    return low | high << 32;
}
