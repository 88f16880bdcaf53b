#pragma once
// Writes a packet's payload into its fixed data area. A write that would pass
// the end is not made, and neither is any write after it: a payload is either
// whole or visibly cut short (overflowed), never a layout with a hole in it.
// It is a Stream so that XML elements can be written straight into a packet.

#include <cstdint>

#include "core/Stream.h"

class PayloadWriter : public Stream {
public:
    PayloadWriter(uint8_t* bytes, uint32_t capacity) : data(bytes), room(capacity) {}

    int32_t read(void*, int32_t) override { return 0; }
    void write(const void* src, int32_t n) override;
    bool eof() override { return true; }

    void put8(uint8_t v) { write(&v, 1); }
    void put16(uint16_t v);
    void put32(uint32_t v);
    void putIPv4(uint32_t ip);
    // The text and its zero byte.
    void putText(const char* text);

    uint32_t length() const { return pos; }
    bool overflowed() const { return cut; }

private:
    uint8_t* data;
    uint32_t room;
    uint32_t pos = 0;
    bool cut = false;
};
