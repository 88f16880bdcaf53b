#include "peer/PeerConnections.h"

#include <array>
#include <cstring>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/SystemServices.h"
#include "formats/QueryArgs.h"
#include "net/TcpSocket.h"
#include "peer/PeerHandshake.h"
#include "peer/PeerSession.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

PeerConnections::PeerConnections(NodeContext& context) : slots(context.servents), node(context) {}

// ---- Choosing and opening ------------------------------------------------------------

HostCacheEntry PeerConnections::pickPeerToConnect(const UniqueId& networkID)
{
    // The machine's own address only matters when there is a host to choose
    // from; resolving it reads the resolver's files, on every pass otherwise.
    if (node.state.hostCache.countHostsOfType(hostServent) == 0) return HostCacheEntry();
    // A fixed address is the node's own: no need to ask the resolver for the
    // machine's name (and no name query leaves a machine without one).
    const bool fixed = !node.settings.forceIP.isEmpty();
    return choosePeer(fixed ? node.state.ownIP.load(std::memory_order_relaxed) : resolveIPv4(nullptr), networkID);
}

HostCacheEntry PeerConnections::choosePeer(uint32_t ownIp, const UniqueId& networkID)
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

bool PeerConnections::openConnection(const HostAddr& host, const UniqueId& networkID, bool priority)
{
    if (host.ip == 0) return false;
    if (node.servents.findSlotByHost(host.ip, host.port, networkID)) return false;
    Servent* slot = node.servents.claimSlot();
    if (!slot) return false;
    if (priority) {
        if (PeerSlot* entry = slots.find(*slot)) entry->priority = true;
    }
    slot->setNetworkID(networkID);
    // A host the filters refuse would otherwise stay cached and be tried again
    // on every pass of the connect thread.
    return slot->startOutgoing(host, Servent::typeOut);
}

void PeerConnections::connectNamedPeers(const char* arguments, const UniqueId& privateNetworkID, bool trusted)
{
    char name[64];
    char value[256];
    int32_t named = 0;
    for (const char* rest = arguments; (rest = nextQueryArg(rest, name, value));) {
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
        if (!openConnection(host, network, true)) continue;
        if (isPublic)
            logNetworkMessage("Added connection: %s", value);
        else
            logNetworkMessage("Added private connection: %s", value);
    }
}

// ---- The maintenance passes -----------------------------------------------------------

bool PeerConnections::connectPass(const UniqueId& networkID)
{
    NodeSettings& m = node.settings;
    ServentTable& table = node.servents;

    if (!m.autoConnect) {
        for (int32_t i = 0; i < table.size(); ++i) {
            Servent& s = table.slot(i);
            if (s.type == Servent::typeOut) s.stop();
        }
        return false;
    }

    int32_t connected = table.countConnected(Servent::typeIn) + table.countConnected(Servent::typeOut);
    if (connected >= m.minConnected && !node.state.forceLookup) return false;

    uint32_t now = node.sys.getTime();
    bool lookupDue = node.state.hostCache.countHostsOfType(hostServent) < m.maxTryout || node.state.forceLookup;
    const FixedString lookupSetting = m.lookupHost.get();
    const char* lookupName = lookupSetting.text();
    // Without a bootstrap host the node waits for cached hosts or a "connect" command.
    if (lookupDue && lookupName[0] && int32_t(now - lookupHeldUntil) >= 0) {
        HostAddr lookup;
        lookup.fromName(lookupName, NodeSettings::defaultPort);
        if (!table.findSlotByHost(lookup.ip, lookup.port, networkID)) {
            if (Servent* slot = table.claimSlot()) {
                logDebugMessage("Lookup: %s", lookupName);
                slot->setNetworkID(networkID);
                // Without the hold, a name that does not resolve would be
                // looked up again on every pass.
                if (!slot->startOutgoing(lookup, Servent::typeLookup))
                    lookupHeldUntil = now + uint32_t(lookupRetryHold / 1000);
                node.state.forceLookup = false;
            }
        }
    }

    int32_t outgoing = table.countActive(Servent::typeOut);
    if (m.maxOutgoing != 0 && outgoing >= m.maxOutgoing) return false;
    if (m.maxTryout != 0 && outgoing > m.maxTryout) return false;

    HostCacheEntry peer = pickPeerToConnect(networkID);
    if (peer.address.ip == 0) return false;
    if (!openConnection(peer.address, networkID, false)) node.state.hostCache.forgetHost(peer.address, hostServent);
    node.sys.sleep(m.tryoutDelay);
    return true;
}

void PeerConnections::stopSurplus()
{
    stopSurplus(Servent::typeIn, node.settings.maxIncoming, true);
    stopSurplus(Servent::typeOut, node.settings.maxOutgoing, false);
}

void PeerConnections::stopSurplus(int32_t type, int32_t limit, bool incoming)
{
    if (limit == 0) return;
    int32_t count = node.servents.countConnected(type);
    if (count <= limit) return;
    Servent* oldest = node.servents.oldestSlotOfType(type);
    if (!oldest) return;
    HostText host(oldest->remoteHost());
    if (incoming)
        logNetworkMessage("Killing incoming (%d): %s", int(count), host.text);
    else
        logNetworkMessage("Killing outgoing (%d): %s", int(count), host.text);
    oldest->stop();
}

// ---- The slot's roles -------------------------------------------------------------------

void PeerConnections::runIncoming(Servent& slot)
{
    PeerSession session(slots, slot);
    slot.setStatus(Servent::statusHandshake);
    peerHandshakeIn(slot, session.peerSlot);
    if (!slot.socket()) throw StreamException("Servent has no socket");
    int32_t connected = node.servents.countConnected(Servent::typeIn) + node.servents.countConnected(Servent::typeOut);
    if (node.settings.isRoot && connected >= node.settings.minConnected)
        session.runRootPongLoop();
    else
        session.runPacketLoop();
}

void PeerConnections::runOutgoing(Servent& slot)
{
    try {
        Socket& sock = *slot.socket();
        slot.setStatus(Servent::statusConnecting);
        sock.timeout = Servent::connectTimeout;
        sock.connect();
        slot.setStatus(Servent::statusHandshake);
        PeerSession session(slots, slot);
        peerHandshakeOut(slot, session.peerSlot);
        session.runPacketLoop();
    } catch (const TimeoutException& e) {
        logErrorMessage("Outgoing Timeout: %s", e.what());
        node.state.hostCache.forgetHost(slot.remoteHost(), hostServent);
        slot.setStatus(Servent::statusTimeout);
    } catch (const StreamException& e) {
        node.state.hostCache.forgetHost(slot.remoteHost(), hostServent);
        logErrorMessage("Outgoing: %s", e.what());
        slot.setStatus(Servent::statusRefused);
        // The connect thread sees the held slot and leaves the bootstrap host alone meanwhile.
        if (slot.type == Servent::typeLookup) node.sys.sleep(lookupRetryHold);
    }
}

void PeerConnections::slotReset(const Servent& slot)
{
    if (PeerSlot* entry = slots.find(slot)) entry->clear();
}

PeerFigures PeerConnections::figures(const Servent& slot) const
{
    const PeerSlot* entry = slots.find(slot);
    return entry ? entry->figures() : PeerFigures{};
}
