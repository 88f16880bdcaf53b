#pragma once
// The address filters: IPv4 masks, IPv6 addresses and prefixes, with flags
// deciding who may use the node at all, who is exempt from the limits and who
// may receive streams directly. IPv4 masks match IPv4 clients (and the IPv6
// loopback, which is this machine as 127.0.0.1 is); only 255.255.255.255
// matches every client, IPv6 ones too. IPv6 filters match IPv6 clients.
//
// Every connection check reads the table while an apply or a settings load may
// be replacing it, so a new table is built aside as an AddressFilterList and
// installed whole: a check sees the old filters or the new ones, never a table
// half rebuilt (a half-built table without its "direct" filter cuts every player).

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/HostAddr.h"

struct AddressFilter {
    static constexpr uint32_t flagPrivate = 1;  // exempt from stream, bandwidth and preview limits
    static constexpr uint32_t flagBan = 2;      // refused before anything else is tested
    static constexpr uint32_t flagNetwork = 4;  // may use this node at all
    static constexpr uint32_t flagDirect = 8;   // may receive a channel stream as a player

    static constexpr size_t textCapacity = 48;  // "ffff:...:ffff/128" and its end

    // The mask's octets are 255 (any) or the octet to match; its port is unused.
    HostAddr mask() const { return HostAddr(ip, 0); }
    void set(uint32_t maskIp, uint32_t flagBits)
    {
        ip = maskIp;
        flags = flagBits;
        ip6 = {};
        prefix6 = 0;
    }
    // An IPv6 prefix of bits (0 to 128) of address (network order).
    void setIPv6(const std::array<uint8_t, 16>& address, int bits, uint32_t flagBits);

    // Reads a filter's address as the settings file and the form give it: a
    // dotted IPv4 mask ("192.168.255.255"), an IPv6 address ("2001:db8::1")
    // or prefix ("2001:db8::/32"). Anything else leaves an unused filter
    // (IPv4 0.0.0.0, which matches nothing) and gives false.
    bool parse(const char* text);
    // The address as parse reads it back: "a.b.c.d", "2001:db8::1" for a
    // whole address, "2001:db8::/32" for a prefix.
    void toText(char* out, size_t outSize) const;
    // Whether it stands for any client: an IPv6 prefix, or an IPv4 mask that is not 0.0.0.0.
    bool isUsed() const { return isIPv6() || ip != 0; }
    bool isIPv6() const { return prefix6 != 0; }
    bool matches(const HostAddr& host) const;

    uint32_t ip = 0;
    uint32_t flags = 0;
    std::array<uint8_t, 16> ip6{};
    // 0 for an IPv4 mask; else the IPv6 prefix length plus one (so ::/0 is 1).
    uint32_t prefix6 = 0;
};

// A whole filter table as a plain value: what the readers of the settings form
// and the settings file build before installing it, and what a snapshot gives.
struct AddressFilterList {
    static constexpr int32_t slotCount = 50;
    static constexpr int32_t maxFilters = 49;  // the last slot is parsed into but never counted

    // 255.255.255.255 for everyone, and the loopback address as private and
    // direct, in the first two slots; the others stay as they are.
    void setDefaults();

    std::array<AddressFilter, slotCount> slots{};
    int32_t count = 0;
};

class AddressFilterTable {
public:
    static constexpr int32_t slotCount = AddressFilterList::slotCount;
    static constexpr int32_t maxFilters = AddressFilterList::maxFilters;

    void clear() { replace(AddressFilterList{}); }
    // Installs the default filters (AddressFilterList::setDefaults).
    void setDefaultFilters();
    // Installs the list whole; the spare slot after the counted ones is kept too.
    void replace(const AddressFilterList& list);
    // The installed table, every slot of it, as one consistent copy.
    AddressFilterList snapshot() const;

    // A used filter sharing a bit with flagMask matches the host.
    bool matchesFilter(uint32_t flagMask, const HostAddr& host) const;
    // Whether a host may use a service of a listener: it must be usable, not banned,
    // inside some network filter, and the listener's allow bits must grant the role.
    bool permits(const HostAddr& host, uint32_t allowMask, uint32_t roleBits, bool proxyResolvesNames) const;

    int32_t count() const;

private:
    // One copy of the table; every word is atomic because a reader that fell
    // behind may still be scanning a bank while the next replace rewrites it.
    struct Bank {
        std::array<std::atomic<uint32_t>, slotCount> ip{};
        std::array<std::atomic<uint32_t>, slotCount> flags{};
        // IPv6 filters: the address in four words, and prefix6.
        std::array<std::array<std::atomic<uint32_t>, 4>, slotCount> ip6{};
        std::array<std::atomic<uint32_t>, slotCount> prefix6{};
        std::atomic<int32_t> count{0};
    };
    static void store(Bank& bank, size_t i, const AddressFilter& filter);
    static AddressFilter load(const Bank& bank, size_t i);

    static bool bankMatches(const Bank& bank, uint32_t flagMask, const HostAddr& host);
    // Runs read on the live bank until no replace overlapped it.
    template <typename Read>
    auto readLive(Read&& read) const;

    // Two banks: replace fills the one readers are not sent to, then makes it
    // live by counting the generation up (the live bank is generation & 1).
    // A reader notes the generation, reads that bank, and reads again if the
    // generation moved meanwhile, for only then could the bank have been rewritten.
    std::array<Bank, 2> banks;
    std::atomic<uint64_t> generation{0};
    // Two applies at once would fill the same spare bank; readers never take it.
    std::mutex replacing;
};
