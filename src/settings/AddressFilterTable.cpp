/*
 * Reads, prints and matches single address filters, and keeps the installed table in two banks of
 * atomics that connection checks scan without a lock. A change takes a plain list, often from a
 * snapshot, and hands it to replace, which fills the idle bank and then makes it live by storing
 * the next generation. Every lookup runs as a callback inside readLive, which throws the answer
 * away and runs it again if the generation moved meanwhile.
 */
#include "settings/AddressFilterTable.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// replace stores a list's count unchecked, so a scan clamps it here: -1 scans nothing and 60 scans
// 49 slots, which keeps every index inside the bank.
int32_t usedCount(int32_t count) { return std::clamp(count, int32_t(0), AddressFilterList::maxFilters); }

}  // namespace

void AddressFilter::setIPv6(const std::array<uint8_t, 16>& address, int bits, uint32_t flagBits)
{
    ip = 0;
    flags = flagBits;
    bits = std::clamp(bits, 0, 128);
    prefix6 = uint32_t(bits) + 1;
    // The bits past the prefix are kept clear, so equal prefixes are equal filters.
    ip6 = {};
    for (int i = 0; i < 16; ++i) {
        const int kept = std::clamp(bits - 8 * i, 0, 8);
        // For a /20, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (0xFF00 >> 4 ends in 0xF0), and the
        // later bytes keep none and become 0.
        ip6[size_t(i)] = uint8_t(address[size_t(i)] & uint8_t(0xFF00 >> kept));
    }
}

bool AddressFilter::parse(const char* text)
{
    // Only the address is parsed. The flags survive both success and failure, and clearing the
    // rest first means a failed parse cannot leave the previous address in force.
    const uint32_t keptFlags = flags;
    set(0, keptFlags);
    if (!text) return false;
    // A colon only suggests IPv6: a dotted mask with a port has one too, so text that fails here
    // falls through to the IPv4 reading instead of being rejected.
    if (std::strchr(text, ':')) {
        char address[64];
        const char* slash = std::strchr(text, '/');
        const size_t length = slash ? size_t(slash - text) : std::strlen(text);
        if (length < sizeof address) {
            std::memcpy(address, text, length);
            address[length] = 0;
            in6_addr parsed{};
            int bits = 128;
            bool good = inet_pton(AF_INET6, address, &parsed) == 1;
            if (good && slash) {
                char* end = nullptr;
                const long n = std::strtol(slash + 1, &end, 10);
                // At least one digit must follow the slash and nothing may follow the number, so
                // "/", "/32x" and "/129" all fail. The range is tested on the long, before it is
                // narrowed to int.
                good = end != slash + 1 && *end == 0 && n >= 0 && n <= 128;
                bits = int(n);
            }
            if (good) {
                std::array<uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), parsed.s6_addr, bytes.size());
                setIPv6(bytes, bits, keptFlags);
                return true;
            }
        }
    }
    // A dotted mask (the older form with a port is read too).
    HostAddr mask;
    mask.fromIPText(text, 0);
    ip = mask.ip;
    return ip != 0;
}

void AddressFilter::toText(char* out, size_t outSize) const
{
    if (!out || outSize == 0) return;
    if (!isIPv6()) {
        HostAddr(ip, 0).ipText(out, int(outSize));
        return;
    }
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, ip6.data(), address, sizeof address);
    // A whole address is written without "/128", which parse assumes when there is no slash.
    if (prefix6 - 1 == 128)
        std::snprintf(out, outSize, "%s", address);
    else
        std::snprintf(out, outSize, "%s/%u", address, unsigned(prefix6 - 1));
}

bool AddressFilter::matches(const HostAddr& host) const
{
    if (!isIPv6()) return host.matchesMask(mask());
    if (!host.isIPv6()) return false;
    const int bits = int(prefix6) - 1;
    for (int i = 0; i < 16; ++i) {
        const int kept = std::clamp(bits - 8 * i, 0, 8);
        const uint8_t keep = uint8_t(0xFF00 >> kept);
        // Only the host's byte is masked, because setIPv6 has already cleared the filter's bits
        // past the prefix. With ::/0 every keep is 0, so any IPv6 host matches.
        if ((host.ip6[size_t(i)] & keep) != ip6[size_t(i)]) return false;
    }
    return true;
}

void AddressFilterList::setDefaults()
{
    slots[0].set(0xFFFFFFFFu, AddressFilter::flagNetwork);
    slots[1].set(0x7F000001u, AddressFilter::flagPrivate | AddressFilter::flagNetwork | AddressFilter::flagDirect);
    // Whatever the later slots hold stays in the list, but a count of 2 takes them out of
    // matching.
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
        // At generation 6 this reads bank 0. The next replace fills bank 1 and stores 7, and only
        // the one after that writes bank 0. The callback may run several times, so it must have no
        // side effects.
        auto result = read(banks[seen & 1]);
        if (generation.load(std::memory_order_acquire) == seen) return result;
    }
}

void AddressFilterTable::replace(const AddressFilterList& list)
{
    std::lock_guard<std::mutex> guard(replacing);
    // Relaxed is enough here: only replace changes the generation, and the mutex orders one
    // replace after another.
    const uint64_t live = generation.load(std::memory_order_relaxed);
    Bank& spare = banks[(live + 1) & 1];
    for (size_t i = 0; i < size_t(slotCount); ++i) store(spare, i, list.slots[i]);
    spare.count.store(list.count, std::memory_order_release);
    // This must stay the last store: a reader that acquires the new number is then sure to see the
    // slots and count written before it.
    generation.store(live + 1, std::memory_order_release);
}

AddressFilterList AddressFilterTable::snapshot() const
{
    return readLive([](const Bank& bank) {
        AddressFilterList list;
        for (size_t i = 0; i < size_t(slotCount); ++i) list.slots[i] = load(bank, i);
        list.count = bank.count.load(std::memory_order_acquire);
        return list;
    });
}

void AddressFilterTable::setDefaultFilters()
{
    // replace installs all slots, so the defaults are laid over a copy of the current table;
    // starting from an empty list would wipe the slots setDefaults leaves alone.
    AddressFilterList list = snapshot();
    list.setDefaults();
    replace(list);
}

int32_t AddressFilterTable::count() const
{
    return readLive([](const Bank& bank) { return bank.count.load(std::memory_order_acquire); });
}

void AddressFilterTable::store(Bank& bank, size_t i, const AddressFilter& filter)
{
    bank.ip[i].store(filter.ip, std::memory_order_release);
    bank.flags[i].store(filter.flags, std::memory_order_release);
    for (size_t w = 0; w < 4; ++w) {
        const uint8_t* b = filter.ip6.data() + 4 * w;
        // The first byte goes into the top bits, so 2001:db8:: gives 0x20010DB8 as its first word;
        // load must unpack in the same order.
        bank.ip6[i][w].store(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3],
                             std::memory_order_release);
    }
    bank.prefix6[i].store(filter.prefix6, std::memory_order_release);
}

AddressFilter AddressFilterTable::load(const Bank& bank, size_t i)
{
    AddressFilter filter;
    filter.ip = bank.ip[i].load(std::memory_order_acquire);
    filter.flags = bank.flags[i].load(std::memory_order_acquire);
    for (size_t w = 0; w < 4; ++w) {
        const uint32_t word = bank.ip6[i][w].load(std::memory_order_acquire);
        for (size_t b = 0; b < 4; ++b) filter.ip6[4 * w + b] = uint8_t(word >> (24 - 8 * b));
    }
    filter.prefix6 = bank.prefix6[i].load(std::memory_order_acquire);
    return filter;
}

bool AddressFilterTable::bankMatches(const Bank& bank, uint32_t flagMask, const HostAddr& host)
{
    const int32_t used = usedCount(bank.count.load(std::memory_order_acquire));
    for (int32_t i = 0; i < used; ++i) {
        const uint32_t flags = bank.flags[size_t(i)].load(std::memory_order_acquire);
        // The flags are tested first, so the whole filter is loaded only for slots that share a
        // bit with flagMask.
        if ((flags & flagMask) && load(bank, size_t(i)).matches(host)) return true;
    }
    return false;
}

bool AddressFilterTable::matchesFilter(uint32_t flagMask, const HostAddr& host) const
{
    return readLive([flagMask, &host](const Bank& bank) { return bankMatches(bank, flagMask, host); });
}

// The tests that need no table come first. One shared bit between roleBits and allowMask is
// enough: 6 against 2 passes. A ban outweighs any network filter, and a table without a matching
// network filter, such as one just cleared, refuses the host.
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
