#pragma once
// A channel's larger side blocks: the stream header every new listener needs
// first, and the latest channel description as XML.

#include <cstdint>

struct HeaderBlock {
    static constexpr uint32_t capacity = 65536;

    // Copies the range; anything beyond capacity is cut.
    void set(const void* bytes, uint32_t count);
    // Adds the range at the end only if the whole of it fits; gives whether it did.
    bool append(const void* bytes, uint32_t count);
    void clear()
    {
        len = 0;
        pos = 0;
    }

    uint32_t len = 0;
    // For a stream header: the ring number it was also stored under, 0 when it was not.
    uint32_t pos = 0;
    uint8_t data[capacity];  // only the first len bytes are meaningful
};
