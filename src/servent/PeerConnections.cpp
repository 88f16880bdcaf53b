#include "servent/PeerConnections.h"

#include <array>
#include <cstring>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "formats/QueryArgs.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "net/TcpSocket.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "servent/NodeContext.h"

HostCacheEntry pickPeerToConnect(NodeContext& node, const UniqueId& networkID)
{
    // The machine's own address only matters when there is a host to choose
    // from; resolving it reads the resolver's files, on every pass otherwise.
    if (node.state.hostCache.countHostsOfType(hostServent) == 0) return HostCacheEntry();
    // A fixed address is the node's own: no need to ask the resolver for the
    // machine's name (and no name query leaves a machine without one).
    const bool fixed = !node.settings.forceIP.isEmpty();
    return choosePeer(node, fixed ? node.state.ownIP.load(std::memory_order_relaxed) : resolveIPv4(nullptr), networkID);
}

HostCacheEntry choosePeer(NodeContext& node, uint32_t ownIp, const UniqueId& networkID)
{
    // A copy, because the scan takes the servent-table lock as it goes.
    std::array<HostCacheEntry, HostCache::capacity> hosts;
    node.state.hostCache.snapshot(hosts);
    bool ownOnLan = HostAddr(ownIp, 0).isLocalTraffic();

    const HostCacheEntry* best = nullptr;
    for (const HostCacheEntry& e : hosts) {
        if (e.type != hostServent || !e.networkID.equals(networkID)) continue;
        // A node on the Internet cannot reach LAN addresses.
        if (!ownOnLan && e.address.isLocalTraffic()) continue;
        if (e.address.ip == ownIp && e.address.port == 0) continue;
        // A host already connected out needs no second connection. The bootstrap
        // host counts too: it answers its LOOKUP connection's ping with its own
        // address, and trying it again would fail and drop it from the cache.
        if (node.servents.findSlotByHostAndType(Servent::typeOut, e.address.ip, e.address.port, networkID) ||
            node.servents.findSlotByHostAndType(Servent::typeLookup, e.address.ip, e.address.port, networkID))
            continue;
        if (!best || e.time > best->time) best = &e;
    }
    return best ? *best : HostCacheEntry{};
}

bool openPeerConnection(NodeContext& node, const HostAddr& host, const UniqueId& networkID, bool priority)
{
    if (host.ip == 0) return false;
    if (node.servents.findSlotByHost(host.ip, host.port, networkID)) return false;
    Servent* slot = node.servents.claimSlot();
    if (!slot) return false;
    if (priority) slot->priority = true;
    slot->setNetworkID(networkID);
    // A host the filters refuse would otherwise stay cached and be tried again
    // on every pass of the connect thread.
    return slot->startOutgoing(host, Servent::typeOut);
}

void connectFromUrlArgs(NodeContext& node, char* url, const UniqueId& privateNetworkID, bool trusted)
{
    char* query = std::strchr(url, '?');
    if (!query) return;
    *query = 0;

    char name[64];
    char value[256];
    int32_t named = 0;
    for (const char* rest = query + 1; (rest = nextQueryArg(rest, name, value));) {
        bool isPublic = std::strcmp(name, "ip") == 0;
        bool isPrivate = std::strcmp(name, "pip") == 0;
        if (!isPublic && !isPrivate) continue;
        if (!trusted) {
            logNetworkMessage("Peers named by an untrusted request ignored: %s", value);
            return;
        }
        if (++named > maxUrlPeers) {
            logNetworkMessage("Too many peers named by a request: %s ignored", value);
            continue;
        }
        // An address only: a name here would send the system's resolver
        // wherever the request likes.
        HostAddr host;
        host.fromIPText(value, NodeSettings::defaultPort);
        if (host.ip == 0) {
            logNetworkMessage("Peer named by a request is no address: %s", value);
            continue;
        }
        UniqueId network = isPublic ? node.settings.networkID : privateNetworkID;
        if (node.servents.findSlotByHost(host.ip, host.port, network)) continue;
        if (!node.servents.urlPeers.take(node.sys.getTime())) {
            logNetworkMessage("Peers named by requests: limit reached, %s ignored", value);
            continue;
        }
        if (!openPeerConnection(node, host, network, true)) continue;
        if (isPublic)
            logNetworkMessage("Added connection: %s", value);
        else
            logNetworkMessage("Added private connection: %s", value);
    }
}
