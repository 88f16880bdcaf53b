/*
 * Multi-byte numbers become bytes here, little-endian except for IPv4 addresses, and all go
 * through write(), which alone checks the room and moves the position.
 */
#include "peer/PayloadWriter.h"

#include <cstring>

#include "core/ByteOrder.h"

void PayloadWriter::write(const void* src, int32_t n)
{
    if (n <= 0 || cut) return;
    // Compared by subtraction, since pos + n could wrap; pos never exceeds room.
    if (uint32_t(n) > room - pos) {
        cut = true;
        return;
    }
    std::memcpy(data + pos, src, size_t(n));
    pos += uint32_t(n);
}

void PayloadWriter::put16(uint16_t v)
{
    uint8_t b[2];
    putLE16(b, v);
    write(b, 2);
}

void PayloadWriter::put32(uint32_t v)
{
    uint8_t b[4];
    putLE32(b, v);
    write(b, 4);
}

void PayloadWriter::putIPv4(uint32_t ip)
{
    uint8_t b[4];
    putBE32(b, ip);
    write(b, 4);
}

void PayloadWriter::putText(const char* text) { write(text, int32_t(std::strlen(text)) + 1); }
