#include "core/IdList.h"

#include <algorithm>


void IdList::init(int n)
{
    std::lock_guard<std::mutex> guard(lock);
    count = n > 0 ? n : 0;
    entries = count ? std::make_unique<UniqueId[]>(size_t(count)) : nullptr;
}

bool IdList::contains(const UniqueId& id) const
{
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < count; ++i)
        if (entries[i].equals(id)) return true;
    return false;
}

void IdList::add(const UniqueId& id, uint32_t now)
{
    std::lock_guard<std::mutex> guard(lock);
    if (count == 0) return;
    int oldest = 0;
    for (int i = 1; i < count; ++i)
        if (entries[i].storedAt <= entries[oldest].storedAt) oldest = i;
    entries[oldest] = id;
    entries[oldest].storedAt = now;
}

int32_t IdList::countActive() const
{
    std::lock_guard<std::mutex> guard(lock);
    int32_t n = 0;
    for (int i = 0; i < count; ++i)
        if (entries[i].storedAt) ++n;
    return n;
}

uint32_t IdList::oldestTime() const
{
    std::lock_guard<std::mutex> guard(lock);
    uint32_t oldest = 0xFFFFFFFFu;
    for (int i = 0; i < count; ++i)
        if (entries[i].storedAt && entries[i].storedAt < oldest) oldest = entries[i].storedAt;
    return oldest;
}

void IdList::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    std::fill_n(entries.get(), count, UniqueId());  // all zero, as a fresh entry
}
