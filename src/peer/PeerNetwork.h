#pragma once
// The node's side of the peer network as the channel code sees it: channel
// queries and hit packets go out to the connected peers, and the hits this
// node sends say whether it is at its limits.

#include <cstdint>

#include "channel/ChannelNetwork.h"

class NodeContext;
class PeerConnections;

class PeerNetwork : public ChannelNetwork {
public:
    PeerNetwork(NodeContext& node, PeerConnections& peers) : node(node), peers(peers) {}

    // Opens a priority connection to a cached peer of the channel's own network
    // when the description has an identifier, then sends a query for the
    // channel to every connected peer.
    int32_t sendChannelQuery(const ChannelInfo& info) override;
    int32_t sendChannelHit(Channel& channel, const HitAnnouncement& hit, Servent* to) override;
    // At the incoming and outgoing peer limits both, or at the stream limit.
    bool isBusy(int32_t kbits) override;
    // The push request goes back along the connections that carried the hit.
    int32_t sendPush(const ChannelHit& hit, const HostAddr& from) override;
    // A stream slot of the channel to a node (its agent says so) at that
    // address. Nodes sharing this node's own address cannot be told apart by
    // address, so for them it is always false.
    bool relaysFromHere(const UniqueId& channelId, uint32_t ip) override;

private:
    NodeContext& node;
    PeerConnections& peers;
};
