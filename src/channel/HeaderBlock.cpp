/*
 * Fills the block under its lock: set replaces the content and append adds to it.
 */
#include "channel/HeaderBlock.h"

#include <cstring>

void HeaderBlock::set(const void* bytes, uint32_t count)
{
    std::lock_guard<std::mutex> one(lock);
    len = bytes ? (count > capacity ? capacity : count) : 0;
    if (len) std::memcpy(data, bytes, len);
}

bool HeaderBlock::append(const void* bytes, uint32_t count)
{
    std::lock_guard<std::mutex> one(lock);
    // Written as a subtraction because len + count could wrap around for a huge count.
    if (!bytes || count > capacity - len) return false;
    if (count) std::memcpy(data + len, bytes, count);
    len += count;
    return true;
}
