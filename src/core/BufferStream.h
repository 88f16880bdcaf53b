#pragma once
// A stream over a caller-owned memory buffer. Never throws: reads past the end
// give zeros and 0, writes past the end are dropped.

#include "core/Stream.h"

class BufferStream : public Stream {
public:
    BufferStream() = default;
    BufferStream(void* data, int32_t dataSize) : buffer(static_cast<uint8_t*>(data)), size(dataSize) {}

    int32_t read(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    bool eof() override { return pos >= size; }
    void rewind() override { pos = 0; }
    std::string_view heldBytes() override
    {
        if (pos < 0 || pos >= size) return {};
        return {reinterpret_cast<const char*>(buffer) + pos, size_t(size - pos)};
    }
    void takeHeld(int32_t n) override { pos += n; }

    uint8_t* buffer = nullptr;
    int32_t size = 0;
    int32_t pos = 0;
};
