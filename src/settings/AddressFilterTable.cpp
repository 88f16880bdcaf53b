#include "settings/AddressFilterTable.h"

#include <algorithm>

void AddressFilterTable::clear()
{
    filterCount.store(0, std::memory_order_relaxed);
    for (AddressFilter& f : filters) f.set(0, 0);
}

void AddressFilterTable::setDefaultFilters()
{
    filters[0].set(0xFFFFFFFFu, AddressFilter::flagNetwork);
    filters[1].set(0x7F000001u, AddressFilter::flagPrivate | AddressFilter::flagNetwork | AddressFilter::flagDirect);
    filterCount.store(2, std::memory_order_relaxed);
}

bool AddressFilterTable::matchesFilter(uint32_t flagMask, const HostAddr& host) const
{
    int32_t used = std::clamp(count(), int32_t(0), maxFilters);
    for (int32_t i = 0; i < used; ++i) {
        const AddressFilter& f = filters[size_t(i)];
        if ((f.flags.load(std::memory_order_relaxed) & flagMask) && host.matchesMask(f.mask())) return true;
    }
    return false;
}

bool AddressFilterTable::permits(const HostAddr& host, uint32_t allowMask, uint32_t roleBits) const
{
    if (!host.isUsable()) return false;
    if (matchesFilter(AddressFilter::flagBan, host)) return false;
    return matchesFilter(AddressFilter::flagNetwork, host) && (roleBits & allowMask) != 0;
}
