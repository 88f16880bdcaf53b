#pragma once
// What the channel code sends to the peer network: queries for a channel and
// hit packets announcing the channels this node plays. The channel manager and
// the channel threads reach the network only through ChannelNetwork, so a
// test can watch what would go out without any peer connection.

#include <cstdint>

#include "core/HostAddr.h"

class Channel;
class ChannelInfo;
struct ChannelHit;
struct UniqueId;
class Servent;

// This node's side of a hit packet: where it is and what state it is in.
struct HitAnnouncement {
    HostAddr host;  // this node's address
    bool firewalled = false;
    bool busy = false;
    bool stable = false;
    int32_t ttl = 0;
};

class ChannelNetwork {
public:
    virtual ~ChannelNetwork() = default;

    // Asks the peers for the channel; an empty description asks for every
    // playing channel. Gives the number of servents the query went to.
    virtual int32_t sendChannelQuery(const ChannelInfo& info) = 0;
    // Sends a hit for the channel to that servent alone, or to every connected
    // servent when to is null. Gives the number of servents it went to.
    virtual int32_t sendChannelHit(Channel& channel, const HitAnnouncement& hit, Servent* to) = 0;
    // Whether the node is at its connection or stream limits, or has no room
    // left for another stream of kbits under its bitrate limit; its hits
    // announce that as busy.
    virtual bool isBusy(int32_t kbits)
    {
        (void)kbits;
        return false;
    }
    // Asks the hit's host to connect back to this node (at from) and send the
    // channel: a push request routed back along the connections that carried
    // the hit's packet. Gives the number of servents it went to.
    virtual int32_t sendPush(const ChannelHit& hit, const HostAddr& from)
    {
        (void)hit;
        (void)from;
        return 0;
    }
    // Whether another node at this address relays the channel from this node
    // now. Relaying from it in turn would feed the channel round a circle
    // with no source in it.
    virtual bool relaysFromHere(const UniqueId& channelId, uint32_t ip)
    {
        (void)channelId;
        (void)ip;
        return false;
    }
};
