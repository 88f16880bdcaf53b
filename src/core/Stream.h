#pragma once
// Every byte the node moves goes through a Stream: sockets, files, memory buffers
// and protocol layers wrapped around another stream.

#include <atomic>
#include <cstdint>
#include <string_view>

class Stream {
public:
    virtual ~Stream() = default;

    // The virtual slots, in order.
    virtual int32_t read(void* dest, int32_t n) = 0;
    virtual void write(const void* src, int32_t n) = 0;
    virtual bool eof();
    virtual void rewind();
    virtual void skip(int32_t n);
    virtual void close() {}

    // Whether readSome returns as soon as some bytes have arrived (a socket);
    // the other streams read there exactly as read does.
    virtual bool readsAsItComes() { return false; }
    // Reads at least one byte and at most n, so that what arrives can be
    // passed on at once rather than when n bytes are in.
    virtual int32_t readSome(void* dest, int32_t n) { return read(dest, n); }

    // Bytes already in memory that the next reads would return, so that a line
    // reader can scan them at once instead of asking for one byte at a time.
    // Empty when the stream holds none (the default); readers then read as usual.
    virtual std::string_view heldBytes() { return {}; }
    // Takes n of the heldBytes() (never more than it shows) as read.
    virtual void takeHeld(int32_t n) { (void)n; }

    int32_t readLong();
    int16_t readShort();
    void writeLong(int32_t v);
    void writeShort(int16_t v);

    // Reads one line into buf (capacity m), dropping CR and stopping at LF; consumes at most m - 2 bytes.
    int32_t readLine(char* buf, int32_t m);
    // readLine for input whose end also ends its last line (a file, or a body that
    // ends when the connection closes): a short read or a stream error ends the line
    // and sets ended instead of throwing, and once ended nothing more is read.
    // False when not a byte was read, so the input had nothing left.
    bool readLineToEnd(char* buf, int32_t m, bool& ended);

    void writeText(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void writeLine(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void writeString(const char* text);  // writes text as it stands, never as a format

    // Counts bytes moved; the rates are recomputed when 5 seconds of now have passed.
    void addTraffic(uint32_t in, uint32_t out, uint32_t now);

    static constexpr int textBufferSize = 4096;

    bool crlf = true;
    uint32_t totalBytesIn = 0, totalBytesOut = 0;
    uint32_t lastBytesIn = 0, lastBytesOut = 0;
    // Read by other threads (totals and pages) while the stream's own thread
    // counts: relaxed atomics, since each rate stands alone.
    std::atomic<uint32_t> bytesInPerSec{0}, bytesOutPerSec{0};
    uint32_t lastUpdate = 0;

protected:
    void writeLineEnd();
};
