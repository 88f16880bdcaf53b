#pragma once
// The hosts this node has seen: peer servents to connect to and to hand out,
// and the players and relays it served (for the preview wait). A full cache
// replaces its oldest entry.

#include <array>
#include <cstdint>
#include <mutex>

#include "core/HostAddr.h"
#include "core/UniqueId.h"

class NodeSettings;
class SystemServices;

enum HostType : int32_t {
    hostNone = 0,     // free entry
    hostStream = 1,   // received a channel stream directly (a player)
    hostChannel = 2,  // received a channel as a relay
    hostServent = 3,  // a peer node accepting peer connections
};

// "NONE", "STREAM", "CHANNEL", "SERVENT", or "UNKNOWN" for any other value.
const char* hostTypeName(int32_t type);
// The reverse, ignoring case; an unknown name gives hostNone.
int32_t hostTypeFromName(const char* name);

struct HostCacheEntry {
    int32_t type = hostNone;
    HostAddr address;
    UniqueId networkID;  // all zero: the public network
    uint32_t time = 0;   // when last seen

    bool isUsed() const { return type != hostNone; }
};

// Every operation is a linear scan under the cache's own lock, which guards
// nothing else and is never held while another lock is taken or a line is logged.
class HostCache {
public:
    static constexpr int32_t capacity = 100;

    // The clock stamps new entries and measures "recently"; a host known by
    // name only is kept while the settings name a proxy that resolves names.
    explicit HostCache(SystemServices& clock, const NodeSettings* proxy = nullptr) : sys(clock), settings(proxy) {}
    HostCache(const HostCache&) = delete;
    HostCache& operator=(const HostCache&) = delete;

    void clear();

    // Stores or refreshes the entry with this type, address, port and network;
    // time 0 means now. An unusable address is ignored.
    void rememberHost(const HostAddr& address, int32_t type, uint32_t time, const UniqueId& networkID);
    // Clears every entry of that type, IP and port, whatever its network.
    void forgetHost(const HostAddr& address, int32_t type);
    // Type hostNone clears everything.
    void forgetHostsOfType(int32_t type);
    // Type hostNone counts every slot, used or not.
    int32_t countHostsOfType(int32_t type) const;
    // An entry of that type and IP seen at most `seconds` ago.
    bool seenHostRecently(const HostAddr& host, int32_t type, uint32_t seconds) const;
    bool seenHostRecently(uint32_t ip, int32_t type, uint32_t seconds) const
    {
        return seenHostRecently(HostAddr(ip, 0), type, seconds);
    }
    // Up to n distinct SERVENT addresses, newest first. An asker outside the LAN
    // ranges is never handed LAN addresses. Returns how many were stored.
    int32_t newestPeerHosts(HostAddr* out, int32_t n, const HostAddr& asker) const;

    // Copies for scans that must take other locks (the servent table) while they go.
    HostCacheEntry entryAt(int32_t index) const;
    void snapshot(std::array<HostCacheEntry, capacity>& out) const;

private:
    std::array<HostCacheEntry, capacity> entries;
    mutable std::mutex lock;
    SystemServices& sys;
    const NodeSettings* settings;
};
