/*
 * Forwards queries and hits to the servent layer through one process-wide object, and builds the
 * snapshot of address, reachability and load that a hit packet carries.
 */
#include "channel/ChannelNetwork.h"

#include "peer/ChannelQuery.h"
#include "settings/ServentManager.h"
#include "servent/ServentTable.h"
#include "servent/Servents.h"

namespace {

class PeerNetwork : public ChannelNetwork {
public:
    // Without the leading :: this would call itself without end.
    int32_t sendChannelQuery(const ChannelInfo& info) override { return ::sendChannelQuery(info); }
    int32_t sendChannelHit(Channel& channel, const HitAnnouncement& hit, Servent* to) override
    {
        return broadcastHitPacket(channel, hit, to);
    }
};

// A limit of 0 means no limit; with 8, a count of 8 already counts as full.
bool atLimit(int32_t count, int32_t limit) { return limit != 0 && count >= limit; }

}  // namespace

ChannelNetwork& peerNetwork()
{
    static PeerNetwork network;
    return network;
}

HitAnnouncement currentHitAnnouncement(int32_t ttl)
{
    ServentManager& sm = servMgr();
    HitAnnouncement hit;
    hit.host = sm.ownHost();
    // Unknown counts as firewalled: nobody has shown the node reachable yet.
    hit.firewalled = sm.firewallState.load(std::memory_order_relaxed) != ServentManager::firewallOff;
    if (hasServents()) {
        const ServentTable& table = servents();
        // A free place in either direction, or a limit of 0 there, keeps this false; full streams
        // alone are enough for busy.
        bool peersFull = atLimit(table.countConnected(Servent::typeIn), sm.maxIncoming) &&
                         atLimit(table.countConnected(Servent::typeOut), sm.maxOutgoing);
        hit.busy = peersFull || atLimit(table.countStreams(false), sm.maxStreams);
    }
    hit.stable = sm.streamsServed.load(std::memory_order_relaxed) > 0;
    hit.ttl = ttl;
    return hit;
}
