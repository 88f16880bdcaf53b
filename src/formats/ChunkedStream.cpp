/*
 * Takes the chunk framing out of an inner stream so that callers see only the body's bytes. Reads
 * draw on left, the unread rest of the current chunk; when it reaches 0, the next read goes
 * through startChunk, which checks the framing and sets it again. Framing lines are read one byte
 * at a time, so no body byte is taken by mistake. Once the zero-size chunk and its trailer are
 * read, ended stays set and further reads throw.
 */
#include "formats/ChunkedStream.h"

#include <algorithm>
#include <cstring>

#include "core/Exceptions.h"

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Gives all n bytes or throws, crossing chunk borders as needed: with 3 bytes left and n = 10 it
// copies 3, starts the next chunk and goes on there for the other 7.
int32_t ChunkedStream::read(void* dest, int32_t n)
{
    auto* out = static_cast<char*>(dest);
    int32_t got = 0;
    while (got < n) {
        if (left == 0 && !startChunk()) throw SockException("Closed on read");
        const int32_t want = int32_t(std::min<uint32_t>(left, uint32_t(n - got)));
        const int32_t took = inner->read(out + got, want);
        // A stream that ends without failing gives less: the body was cut short.
        if (took <= 0) throw SockException("Closed on read");
        left -= uint32_t(took);
        got += took;
    }
    copyRates();
    return n;
}

int32_t ChunkedStream::readSome(void* dest, int32_t n)
{
    if (n <= 0) return 0;
    if (left == 0 && !startChunk()) throw SockException("Closed on read");
    // One inner read within one chunk, so the result may be less than n even when another chunk
    // follows.
    const int32_t took = inner->readSome(dest, int32_t(std::min<uint32_t>(left, uint32_t(n))));
    if (took <= 0) throw SockException("Closed on read");
    left -= uint32_t(took);
    copyRates();
    return took;
}

std::string_view ChunkedStream::heldBytes()
{
    // Between chunks this is empty even if the connection holds bytes, because those are framing
    // and not body.
    if (left == 0 || ended) return {};
    std::string_view held = inner->heldBytes();
    return held.substr(0, std::min<size_t>(held.size(), left));
}

void ChunkedStream::takeHeld(int32_t n)
{
    // The clamp keeps the caller from taking bytes past this chunk or past what is held, so left
    // cannot go below 0.
    const int32_t take = std::clamp<int32_t>(n, 0, int32_t(std::min<uint32_t>(left, uint32_t(heldBytes().size()))));
    inner->takeHeld(take);
    left -= uint32_t(take);
}

bool ChunkedStream::startChunk()
{
    if (ended) return false;
    char line[maxLine + 1];
    if (inChunk) {
        // The data of a chunk is followed by a line end of its own.
        readFramingLine(line);
        if (line[0]) throw StreamException("Bad chunked body: no line end after a chunk");
    }
    readFramingLine(line);
    uint64_t size = 0;
    const char* p = line;
    for (; hexValue(*p) >= 0; ++p) {
        size = size * 16 + uint64_t(hexValue(*p));
        // Tested after each digit, so size stays far too small to wrap however many digits come.
        // "1a" gives 1, then 1 * 16 + 10 = 26.
        if (size > maxChunk) throw StreamException("Bad chunked body: chunk too large");
    }
    // Digits, then optional blanks and extensions after a ";".
    const char* rest = p;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (p == line || (*rest && *rest != ';')) throw StreamException("Bad chunked body: bad chunk size");
    if (size == 0) {
        readTrailer();
        ended = true;
        return false;
    }
    left = uint32_t(size);
    inChunk = true;
    return true;
}

void ChunkedStream::readFramingLine(char (&line)[maxLine + 1])
{
    int32_t length = 0;
    for (;;) {
        char c;
        if (inner->read(&c, 1) != 1) throw SockException("Closed on read");
        if (c == '\n') break;
        // A carriage return counts towards maxLine, since it is cut only after the loop. A line
        // ended by "\n" alone is accepted too.
        if (length == maxLine) throw StreamException("Bad chunked body: line too long");
        line[length++] = c;
    }
    if (length > 0 && line[length - 1] == '\r') --length;
    line[length] = 0;
}

void ChunkedStream::readTrailer()
{
    char line[maxLine + 1];
    // The <= leaves room for maxTrailerLines lines plus the empty one that ends them.
    for (int32_t i = 0; i <= maxTrailerLines; ++i) {
        readFramingLine(line);
        if (!line[0]) return;
    }
    throw StreamException("Bad chunked body: trailer too long");
}

void ChunkedStream::copyRates()
{
    // The connection counts the traffic; the channel's input rate is read here.
    bytesInPerSec.store(inner->bytesInPerSec.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bytesOutPerSec.store(inner->bytesOutPerSec.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
