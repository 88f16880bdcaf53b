#include "settings/AddressFilterTable.h"

#include <algorithm>

namespace {

int32_t usedCount(int32_t count) { return std::clamp(count, int32_t(0), AddressFilterList::maxFilters); }

}  // namespace

void AddressFilterList::setDefaults()
{
    slots[0].set(0xFFFFFFFFu, AddressFilter::flagNetwork);
    slots[1].set(0x7F000001u, AddressFilter::flagPrivate | AddressFilter::flagNetwork | AddressFilter::flagDirect);
    count = 2;
}

// The bank's words are stored with release and loaded with acquire: a reader
// that loads a word of a replace still under way therefore also sees the
// generation that replace's start followed, finds it moved, and reads again.
template <typename Read>
auto AddressFilterTable::readLive(Read&& read) const
{
    for (;;) {
        const uint64_t seen = generation.load(std::memory_order_acquire);
        auto result = read(banks[seen & 1]);
        if (generation.load(std::memory_order_acquire) == seen) return result;
    }
}

void AddressFilterTable::replace(const AddressFilterList& list)
{
    std::lock_guard<std::mutex> guard(replacing);
    const uint64_t live = generation.load(std::memory_order_relaxed);
    Bank& spare = banks[(live + 1) & 1];
    for (size_t i = 0; i < size_t(slotCount); ++i) {
        spare.ip[i].store(list.slots[i].ip, std::memory_order_release);
        spare.flags[i].store(list.slots[i].flags, std::memory_order_release);
    }
    spare.count.store(list.count, std::memory_order_release);
    generation.store(live + 1, std::memory_order_release);
}

AddressFilterList AddressFilterTable::snapshot() const
{
    return readLive([](const Bank& bank) {
        AddressFilterList list;
        for (size_t i = 0; i < size_t(slotCount); ++i)
            list.slots[i].set(bank.ip[i].load(std::memory_order_acquire), bank.flags[i].load(std::memory_order_acquire));
        list.count = bank.count.load(std::memory_order_acquire);
        return list;
    });
}

void AddressFilterTable::setDefaultFilters()
{
    AddressFilterList list = snapshot();
    list.setDefaults();
    replace(list);
}

int32_t AddressFilterTable::count() const
{
    return readLive([](const Bank& bank) { return bank.count.load(std::memory_order_acquire); });
}

bool AddressFilterTable::bankMatches(const Bank& bank, uint32_t flagMask, const HostAddr& host)
{
    const int32_t used = usedCount(bank.count.load(std::memory_order_acquire));
    for (int32_t i = 0; i < used; ++i) {
        const uint32_t flags = bank.flags[size_t(i)].load(std::memory_order_acquire);
        if ((flags & flagMask) && host.matchesMask(HostAddr(bank.ip[size_t(i)].load(std::memory_order_acquire), 0)))
            return true;
    }
    return false;
}

bool AddressFilterTable::matchesFilter(uint32_t flagMask, const HostAddr& host) const
{
    return readLive([flagMask, &host](const Bank& bank) { return bankMatches(bank, flagMask, host); });
}

bool AddressFilterTable::permits(const HostAddr& host, uint32_t allowMask, uint32_t roleBits,
                                 bool proxyResolvesNames) const
{
    if (!host.isUsable(proxyResolvesNames) || (roleBits & allowMask) == 0) return false;
    // Both tests on one table: a ban from the old one and a network filter from
    // the new one could let in a host that neither table admits.
    return readLive([&host](const Bank& bank) {
        return !bankMatches(bank, AddressFilter::flagBan, host) && bankMatches(bank, AddressFilter::flagNetwork, host);
    });
}
