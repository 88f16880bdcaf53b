#include "peer/PeerNetwork.h"

#include "channel/ChannelInfo.h"
#include "core/Log.h"
#include "core/UniqueId.h"
#include "servent/NodeContext.h"
#include "servent/PeerConnections.h"
#include "servent/ServentTable.h"
#include "settings/ServentManager.h"

namespace {

bool atLimit(int32_t count, int32_t limit) { return limit != 0 && count >= limit; }

}  // namespace

int32_t PeerNetwork::sendChannelQuery(const ChannelInfo& info)
{
    char idText[UniqueId::textCapacity];
    info.id.toText(idText, sizeof idText);
    if (info.id.isNonZero()) openPeerConnection(node, pickPeerToConnect(node, info.id).address, info.id, true);

    // STAND-IN(peer): the query packet goes out through the peer packet loop;
    // until peers can be connected to, there is no servent to send it to.
    int32_t reached = 0;
    logNetworkMessage("Querying network: %s %s - %d servents", info.name.text(), idText, reached);
    return reached;
}

// STAND-IN(peer): hit packets are built and queued with the peer packet layer;
// until then a hit reaches nobody.
int32_t PeerNetwork::sendChannelHit(Channel&, const HitAnnouncement&, Servent*) { return 0; }

bool PeerNetwork::isBusy()
{
    const ServentManager& sm = node.settings;
    const ServentTable& table = node.servents;
    bool peersFull = atLimit(table.countConnected(Servent::typeIn), sm.maxIncoming) &&
                     atLimit(table.countConnected(Servent::typeOut), sm.maxOutgoing);
    return peersFull || atLimit(table.countStreams(false), sm.maxStreams);
}
