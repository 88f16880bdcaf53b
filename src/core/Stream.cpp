/*
 * Builds the shared helpers for integers, lines and formatted text on the virtual read and write
 * that each concrete stream supplies. Both line readers run through collectLine, which scans bytes
 * already in memory when heldBytes() shows some and otherwise asks its caller's nextByte for one;
 * they differ in what the end of input does. Integers travel little-endian whatever the machine's
 * own byte order.
 */
#include "core/Stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/ByteOrder.h"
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
    // The base eof() throws, so skipping needs a stream that overrides it, even for an n of 0.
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
    return int32_t(getLE32(b));
}

int16_t Stream::readShort()
{
    uint8_t b[2];
    read(b, 2);
    return int16_t(getLE16(b));
}

void Stream::writeLong(int32_t v)
{
    uint8_t b[4];
    putLE32(b, uint32_t(v));
    write(b, 4);
}

void Stream::writeShort(int16_t v)
{
    uint8_t b[2];
    putLE16(b, uint16_t(v));
    write(b, 2);
}

namespace {

// Appends held to buf without its CR bytes; returns how many were stored.
int32_t appendWithoutCr(char* buf, std::string_view held)
{
    int32_t stored = 0;
    while (!held.empty()) {
        // Copies the runs between CRs whole: "a\rb" takes two copies and stores 2 bytes.
        const void* cr = std::memchr(held.data(), '\r', held.size());
        size_t piece = cr ? size_t(static_cast<const char*>(cr) - held.data()) : held.size();
        std::memcpy(buf + stored, held.data(), piece);
        stored += int32_t(piece);
        held.remove_prefix(cr ? piece + 1 : piece);
    }
    return stored;
}

// The one line loop: CR dropped, LF ends the line, at most m - 2 bytes consumed
// (CR bytes count). Bytes the stream holds in memory are scanned in one go;
// otherwise nextByte(c) reads one, false when the input ends before it.
// Nothing more is taken once ended is set.
template <typename NextByte>
int32_t collectLine(Stream& in, char* buf, int32_t m, NextByte nextByte, const bool& ended, bool& any)
{
    int32_t stored = 0;
    // The budget counts bytes consumed, not stored: with m of 10 at most 8 are taken, and the rest
    // of a longer line waits for the next call. An m of 2 or less reads nothing.
    int32_t k = m - 2;
    while (k > 0 && !ended) {
        std::string_view held = in.heldBytes();
        if (!held.empty()) {
            held = held.substr(0, size_t(k));
            const void* lf = std::memchr(held.data(), '\n', held.size());
            // Counts the LF too: for held "ab\r\ncd" take is 4, two characters are stored and "cd"
            // stays for the next line.
            size_t take = lf ? size_t(static_cast<const char*>(lf) - held.data()) + 1 : held.size();
            stored += appendWithoutCr(buf + stored, held.substr(0, lf ? take - 1 : take));
            // Only after the copy, since held points into the stream's own memory.
            in.takeHeld(int32_t(take));
            any = true;
            if (lf) break;
            k -= int32_t(take);
            continue;
        }
        char c = 0;
        if (!nextByte(c)) break;
        any = true;
        --k;
        if (c == '\n') break;
        if (c == '\r') continue;
        buf[stored++] = c;
    }
    // stored never exceeds m - 2 when anything was read, so the terminator fits; an m of 0 or
    // below leaves buf untouched.
    if (m > 0) buf[stored] = 0;
    return stored;
}

}  // namespace

int32_t Stream::readLine(char* buf, int32_t m)
{
    bool any = false;
    const bool never = false;
    // A stream error passes through to the caller and leaves buf without its terminator.
    return collectLine(*this, buf, m, [this](char& c) { read(&c, 1); return true; }, never, any);
}

bool Stream::readLineToEnd(char* buf, int32_t m, bool& ended)
{
    auto nextByte = [this, &ended](char& c) {
        try {
            if (read(&c, 1) == 1) return true;
        } catch (const StreamException&) {
            // The input ended here; the line so far still counts.
        }
        // A short read and a caught error both land here; collectLine then still terminates what
        // it has stored.
        ended = true;
        return false;
    };
    bool any = false;
    collectLine(*this, buf, m, nextByte, ended, any);
    return any;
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
    // Cuts the text to 4095 characters and its NUL.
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
    // Written apart from the text, so even a text cut to the buffer gets its line end.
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
    // The unsigned differences here and below stay right across a wrap of the clock or a total, as
    // long as less than 2^32 was added between updates.
    uint32_t elapsed = now - lastUpdate;
    if (elapsed < 5) return;
    bytesInPerSec.store((totalBytesIn - lastBytesIn) / elapsed, std::memory_order_relaxed);
    bytesOutPerSec.store((totalBytesOut - lastBytesOut) / elapsed, std::memory_order_relaxed);
    lastBytesIn = totalBytesIn;
    lastBytesOut = totalBytesOut;
    lastUpdate = now;
}
