#pragma once
// Reads a packet's payload in order. Nothing past the payload is ever touched:
// a field that runs past its end reads as zeros there, so a short payload
// gives zero fields instead of failing.

#include <cstdint>

// Bytes inside a payload, not copied and not necessarily zero-terminated.
struct TextView {
    const char* data = nullptr;
    uint32_t length = 0;

    bool empty() const { return length == 0; }
    bool startsWith(const char* prefix) const;
};

class PayloadReader {
public:
    PayloadReader(const uint8_t* bytes, uint32_t count) : data(bytes), size(count) {}

    // Copies what is there and zero-fills the rest of dest.
    void read(void* dest, uint32_t n);
    // All or nothing: when fewer than n bytes remain, dest is all zero and the
    // reader moves to the end.
    void readWhole(void* dest, uint32_t n);
    // n bytes in place when all of them lie in the payload, else an empty view;
    // either way the reader moves on by n (at most to the end).
    TextView view(uint32_t n);
    // Text up to its zero byte or maxScan bytes, whichever comes first; the
    // zero byte is consumed, a cut text is not followed by one. The payload's
    // end counts as a zero byte.
    TextView text(uint32_t maxScan);
    void skip(uint32_t n);

    uint32_t remaining() const { return size - pos; }
    uint32_t position() const { return pos; }

private:
    const uint8_t* data;
    uint32_t size;
    uint32_t pos = 0;
};
