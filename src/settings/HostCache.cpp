/*
 * Remembers a fixed number of hosts by type, address, network ID and last time seen, and answers
 * which were seen lately or are the newest peers. One mutex guards the entries; each method takes
 * it for itself and gives results as copies, so no caller holds a reference into the array. When
 * the array is full, a new host takes the place of the one with the oldest time.
 */
#include "settings/HostCache.h"

#include <strings.h>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Indexed by the host type, so the order must follow the type values up to hostServent.
constexpr const char* typeNames[] = {"NONE", "STREAM", "CHANNEL", "SERVENT"};

bool sameHost(const HostAddr& a, const HostAddr& b) { return a == b; }  // address (IPv4 or IPv6) and port

}  // namespace

const char* hostTypeName(int32_t type)
{
    if (type < 0 || type > hostServent) return "UNKNOWN";
    return typeNames[type];
}

// An unknown name gives hostNone, which forgetHostsOfType takes to mean every entry. name must not
// be null.
int32_t hostTypeFromName(const char* name)
{
    for (int32_t t = hostNone; t <= hostServent; ++t)
        if (!strcasecmp(name, typeNames[t])) return t;
    return hostNone;
}

void HostCache::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    entries.fill(HostCacheEntry{});
}

void HostCache::rememberHost(const HostAddr& address, int32_t type, uint32_t time, const UniqueId& networkID)
{
    // The proxy setting is consulted only for an address that is not set, and a missing settings
    // object counts as no proxy.
    if (!address.isUsable(!address.isSet() && settings && settings->proxyResolvesNames())) return;
    if (time == 0) time = sys.getTime();

    bool duplicate = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        HostCacheEntry* slot = nullptr;
        for (HostCacheEntry& e : entries) {
            // The network ID is part of the match, so one address seen under two IDs takes two
            // entries.
            if (e.type == type && sameHost(e.address, address) && e.networkID.equals(networkID)) {
                slot = &e;
                duplicate = true;
                break;
            }
        }
        if (!slot) {
            for (HostCacheEntry& e : entries) {
                if (!e.isUsed()) {
                    slot = &e;
                    break;
                }
            }
        }
        if (!slot) {
            // With times 500, 300 and 300 the second entry is replaced: the strict comparison
            // keeps the first of equals.
            slot = &entries[0];
            for (HostCacheEntry& e : entries)
                if (e.time < slot->time) slot = &e;
        }
        slot->networkID = networkID;
        slot->address = address;
        slot->type = type;
        slot->time = time;
    }

    // The lock is released by now, so logging does not hold up other users of the cache.
    char text[HostAddr::textCapacity];
    address.toText(text, sizeof text);
    if (duplicate)
        logNetworkMessage("Duplicate host: %s - %s", text, hostTypeName(type));
    else
        logNetworkMessage("New host: %s - %s", text, hostTypeName(type));
}

// Network IDs are not compared, so the address goes under all of them.
void HostCache::forgetHost(const HostAddr& address, int32_t type)
{
    std::lock_guard<std::mutex> guard(lock);
    for (HostCacheEntry& e : entries)
        if (e.type == type && sameHost(e.address, address)) e = HostCacheEntry{};
}

void HostCache::forgetHostsOfType(int32_t type)
{
    std::lock_guard<std::mutex> guard(lock);
    for (HostCacheEntry& e : entries)
        if (type == hostNone || e.type == type) e = HostCacheEntry{};
}

int32_t HostCache::countHostsOfType(int32_t type) const
{
    // For hostNone this is the number of slots, not of free ones.
    if (type == hostNone) return capacity;
    std::lock_guard<std::mutex> guard(lock);
    int32_t n = 0;
    for (const HostCacheEntry& e : entries)
        if (e.type == type) ++n;
    return n;
}

bool HostCache::seenHostRecently(const HostAddr& host, int32_t type, uint32_t seconds) const
{
    uint32_t now = sys.getTime();
    // At 1000 with a span of 300, an entry from 700 still counts; at 100 the limit is 0 and any
    // time passes.
    uint32_t since = now > seconds ? now - seconds : 0;  // no wrap-around on a young clock
    std::lock_guard<std::mutex> guard(lock);
    for (const HostCacheEntry& e : entries)
        if (e.type == type && e.address.sameAddress(host) && e.time >= since) return true;
    return false;
}

// Each pass picks the newest servent not yet in out, so times 10, 30 and 20 with n = 2 give 30,
// then 20. out needs room for n addresses.
int32_t HostCache::newestPeerHosts(HostAddr* out, int32_t n, const HostAddr& asker) const
{
    bool lanAsker = asker.isLocalTraffic();
    int32_t found = 0;
    std::lock_guard<std::mutex> guard(lock);
    while (found < n) {
        const HostCacheEntry* best = nullptr;
        for (const HostCacheEntry& e : entries) {
            if (e.type != hostServent) continue;
            // Local addresses are given only to an asker whose own traffic is local.
            if (!lanAsker && e.address.isLocalTraffic()) continue;
            if (best && e.time <= best->time) continue;
            bool taken = false;
            // Skips an address already given, which may be stored again under another network ID.
            for (int32_t i = 0; i < found && !taken; ++i) taken = sameHost(out[i], e.address);
            if (!taken) best = &e;
        }
        if (!best) break;
        out[found++] = best->address;
    }
    return found;
}

HostCacheEntry HostCache::entryAt(int32_t index) const
{
    if (index < 0 || index >= capacity) return HostCacheEntry{};
    std::lock_guard<std::mutex> guard(lock);
    return entries[size_t(index)];
}

// Copies everything under one lock, whereas entries fetched one by one through entryAt may change
// between calls.
void HostCache::snapshot(std::array<HostCacheEntry, capacity>& out) const
{
    std::lock_guard<std::mutex> guard(lock);
    out = entries;
}
