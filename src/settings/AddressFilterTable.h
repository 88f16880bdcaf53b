#pragma once
// The address filters: IPv4 masks with flags deciding who may use the node at
// all, who is exempt from the limits and who may receive streams directly.
// The table is rebuilt in place while other threads test it, so every word a
// tester reads is atomic; a tester may see a half-rebuilt table, never garbage.

#include <array>
#include <atomic>
#include <cstdint>

#include "core/HostAddr.h"

struct AddressFilter {
    static constexpr uint32_t flagPrivate = 1;  // exempt from stream, bandwidth and preview limits
    static constexpr uint32_t flagBan = 2;      // refused before anything else is tested
    static constexpr uint32_t flagNetwork = 4;  // may use this node at all
    static constexpr uint32_t flagDirect = 8;   // may receive a channel stream as a player

    // The mask's octets are 255 (any) or the octet to match; its port is unused.
    HostAddr mask() const { return HostAddr(ip.load(std::memory_order_relaxed), 0); }
    void set(uint32_t maskIp, uint32_t flagBits)
    {
        ip.store(maskIp, std::memory_order_relaxed);
        flags.store(flagBits, std::memory_order_relaxed);
    }

    std::atomic<uint32_t> ip{0};
    std::atomic<uint32_t> flags{0};
};

class AddressFilterTable {
public:
    static constexpr int32_t slotCount = 50;
    static constexpr int32_t maxFilters = 49;  // the last slot is parsed into but never counted

    AddressFilterTable() { clear(); }

    void clear();
    // 255.255.255.255 for everyone, and the loopback address as private and direct.
    void setDefaultFilters();
    // A used filter sharing a bit with flagMask matches the host.
    bool matchesFilter(uint32_t flagMask, const HostAddr& host) const;
    // Whether a host may use a service of a listener: it must be usable, not banned,
    // inside some network filter, and the listener's allow bits must grant the role.
    bool permits(const HostAddr& host, uint32_t allowMask, uint32_t roleBits) const;

    int32_t count() const { return filterCount.load(std::memory_order_relaxed); }

    std::array<AddressFilter, slotCount> filters;
    std::atomic<int32_t> filterCount{0};
};
