#include "core/Stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Exceptions.h"

bool Stream::eof()
{
    throw StreamException("Stream can`t eof");
}

void Stream::rewind()
{
    throw StreamException("Stream can`t rewind");
}

void Stream::skip(int32_t n)
{
    if (eof()) return;
    char scratch;
    while (n-- > 0) {
        read(&scratch, 1);
        if (eof()) break;
    }
}

int32_t Stream::readLong()
{
    uint8_t b[4];
    read(b, 4);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

int16_t Stream::readShort()
{
    uint8_t b[2];
    read(b, 2);
    return int16_t(uint16_t(b[0] | b[1] << 8));
}

void Stream::writeLong(int32_t v)
{
    uint32_t u = uint32_t(v);
    uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    write(b, 4);
}

void Stream::writeShort(int16_t v)
{
    uint16_t u = uint16_t(v);
    uint8_t b[2] = {uint8_t(u), uint8_t(u >> 8)};
    write(b, 2);
}

int32_t Stream::readLine(char* buf, int32_t m)
{
    int32_t stored = 0;
    for (int32_t k = m - 2; k > 0; --k) {
        char c = 0;
        read(&c, 1);
        if (c == '\n') break;
        if (c == '\r') continue;
        buf[stored++] = c;
    }
    if (m > 0) buf[stored] = 0;
    return stored;
}

void Stream::writeString(const char* text)
{
    write(text, int32_t(std::strlen(text)));
}

void Stream::writeText(const char* fmt, ...)
{
    char text[textBufferSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    writeString(text);
}

void Stream::writeLine(const char* fmt, ...)
{
    char text[textBufferSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    writeString(text);
    writeLineEnd();
}

void Stream::writeLineEnd()
{
    if (crlf)
        write("\r\n", 2);
    else
        write("\n", 1);
}

void Stream::addTraffic(uint32_t in, uint32_t out, uint32_t now)
{
    totalBytesIn += in;
    totalBytesOut += out;
    uint32_t elapsed = now - lastUpdate;
    if (elapsed < 5) return;
    bytesInPerSec = (totalBytesIn - lastBytesIn) / elapsed;
    bytesOutPerSec = (totalBytesOut - lastBytesOut) / elapsed;
    lastBytesIn = totalBytesIn;
    lastBytesOut = totalBytesOut;
    lastUpdate = now;
}
