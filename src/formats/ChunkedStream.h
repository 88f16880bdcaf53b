#pragma once
// The body of an HTTP/1.1 answer sent with "Transfer-Encoding: chunked", read
// as the plain bytes it carries: the chunk-size lines, the line end after each
// chunk and the trailer are taken out. A size line that is not a hexadecimal
// number, a chunk larger than maxChunk or a chunk not followed by its line end
// fails with a StreamException; after the last chunk the body has ended, and
// reads fail as a closed connection's do.

#include <cstdint>
#include <string_view>

#include "core/WrappedStream.h"

class ChunkedStream : public WrappedStream {
public:
    // Far above what a stream server sends in one chunk (a few kilobytes),
    // far below what could make a size wrap.
    static constexpr uint32_t maxChunk = 16u << 20;
    static constexpr int32_t maxLine = 256;          // a size line with its extensions
    static constexpr int32_t maxTrailerLines = 100;

    explicit ChunkedStream(Stream* body) : WrappedStream(body) {}

    int32_t read(void* dest, int32_t n) override;
    // What has come of the current chunk, at most n bytes.
    int32_t readSome(void* dest, int32_t n) override;
    bool eof() override { return ended || inner->eof(); }
    // What the connection holds of the current chunk.
    std::string_view heldBytes() override;
    void takeHeld(int32_t n) override;

private:
    // Reads the next size line (and the end of the chunk before it); false at the last chunk.
    bool startChunk();
    // One line of the chunk framing, without its line end; throws past maxLine.
    void readFramingLine(char (&line)[maxLine + 1]);
    void readTrailer();
    void copyRates();

    uint32_t left = 0;      // bytes of the current chunk not yet read
    bool inChunk = false;   // a chunk has begun: its line end comes before the next size
    bool ended = false;
};
