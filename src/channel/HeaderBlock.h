#pragma once
// A channel's larger side blocks: the stream header every new listener needs
// first, and the latest channel description as XML.

#include <cstdint>
#include <mutex>

// The channel's reader thread fills a block while senders on other threads
// copy it out for new listeners; every change and every copy-out takes the
// block's lock. The reader thread may read its own block without it, since
// nobody else writes it, and may fill bytes past len before grow() counts them.
struct HeaderBlock {
    static constexpr uint32_t capacity = 65536;

    // Copies the range; anything beyond capacity is cut.
    void set(const void* bytes, uint32_t count);
    // Adds the range at the end only if the whole of it fits; gives whether it did.
    bool append(const void* bytes, uint32_t count);
    void clear()
    {
        std::lock_guard<std::mutex> one(lock);
        len = 0;
        pos = 0;
    }
    // Counts count more bytes, filled in place past len by the reader thread.
    void grow(uint32_t count)
    {
        std::lock_guard<std::mutex> one(lock);
        len += count;
    }
    void setPos(uint32_t number)
    {
        std::lock_guard<std::mutex> one(lock);
        pos = number;
    }
    // Runs use(data, len, pos) under the lock, for a sender's copy.
    template <typename Use>
    auto read(Use use) const
    {
        std::lock_guard<std::mutex> one(lock);
        return use(static_cast<const uint8_t*>(data), len, pos);
    }

    mutable std::mutex lock;

    uint32_t len = 0;
    // For a stream header: the ring number it was also stored under, 0 when it was not.
    uint32_t pos = 0;
    uint8_t data[capacity];  // only the first len bytes are meaningful
};
