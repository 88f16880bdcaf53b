#pragma once
// Reads little-endian fields from a block already in memory (gathered stream
// headers). It never reads past the block: what lies beyond reads as zeros and
// marks the cursor overrun, so a short header shows up as zero fields.

#include <cstdint>

class ByteCursor {
public:
    ByteCursor(const uint8_t* bytes, uint32_t count) : data(bytes), size(count) {}

    void read(void* dest, uint32_t n);
    void skip(uint32_t n);
    // The next n bytes as a cursor of their own (fewer when the block ends first).
    ByteCursor take(uint32_t n);

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();

    bool atEnd() const { return pos >= size; }
    bool overrun() const { return ranShort; }
    uint32_t remaining() const { return size - pos; }

private:
    const uint8_t* data;
    uint32_t size;
    uint32_t pos = 0;
    bool ranShort = false;
};
