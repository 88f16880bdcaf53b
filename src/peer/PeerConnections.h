#pragma once
// A node's peer connections from start to end: which cached host to try next
// and the connect thread's pass that keeps enough of them (asking the bootstrap
// host when too few hosts are known), opening a connection to one host, the
// connections a request URL names, what an incoming or outgoing slot runs as a
// peer (handshake, packet loop, what a failed connection leaves in the host
// cache), and the idle pass's stop of connections beyond the limits. It keeps
// the peer slots, and is what the slots and the layers below know as their
// PeerRole.

#include <cstdint>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "peer/PeerSlots.h"
#include "servent/PeerRole.h"
#include "settings/HostCache.h"

class NodeContext;

class PeerConnections : public PeerRole {
public:
    static constexpr int32_t lookupRetryHold = 30000;  // ms a failed bootstrap slot stays taken
    // Hosts one request URL may name; the slot table's urlPeers budget bounds them in time.
    static constexpr int32_t maxUrlPeers = 4;

    explicit PeerConnections(NodeContext& node);
    PeerConnections(const PeerConnections&) = delete;
    PeerConnections& operator=(const PeerConnections&) = delete;

    // One pass of the connect thread on its network: stops the outgoing
    // connections when connecting is off; otherwise, with too few peers
    // connected, asks the bootstrap host when too few hosts are cached (or a
    // lookup is due) and tries the best cached host. True when it tried a
    // host, so the next pass need not wait for a change.
    bool connectPass(const UniqueId& networkID);
    // Stops the longest-connected incoming and outgoing peer beyond their limits, one each a pass.
    void stopSurplus();

    // The newest cached peer of that network that is worth a try (not one already
    // connected out or being asked for hosts), or an all-zero
    // entry. Resolves this machine's own name to tell LAN from Internet.
    HostCacheEntry pickPeerToConnect(const UniqueId& networkID);
    // The same choice for a machine whose own address is ownIp.
    HostCacheEntry choosePeer(uint32_t ownIp, const UniqueId& networkID);

    void runIncoming(Servent& slot) override;
    // Connects, runs the handshake and the packet loop; a connection that
    // fails or times out drops its host from the cache, and a failed bootstrap
    // connection holds its slot for lookupRetryHold.
    void runOutgoing(Servent& slot) override;
    void slotReset(const Servent& slot) override;
    bool openConnection(const HostAddr& host, const UniqueId& networkID, bool priority) override;
    PeerFigures figures(const Servent& slot) const override;

    PeerSlots slots;

protected:
    // The hosts must be written as addresses (names are never resolved), at
    // most maxUrlPeers per URL are taken, and the node's urlPeers budget
    // bounds them in time.
    void connectNamedPeers(const char* arguments, const UniqueId& privateNetworkID, bool trusted) override;

private:
    void stopSurplus(int32_t type, int32_t limit, bool incoming);

    NodeContext& node;
    // A bootstrap host that cannot even be tried (no address, refused by the
    // filters) is left alone this long, as a failed bootstrap connection is.
    // The connect thread's own.
    uint32_t lookupHeldUntil = 0;
};
