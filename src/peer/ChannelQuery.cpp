#include "peer/ChannelQuery.h"

#include "channel/ChannelInfo.h"
#include "core/Log.h"
#include "core/UniqueId.h"
#include "node/PeerConnections.h"

int32_t sendChannelQuery(const ChannelInfo& info)
{
    char idText[UniqueId::textCapacity];
    info.id.toText(idText, sizeof idText);
    if (info.id.isNonZero()) openPeerConnection(pickPeerToConnect(info.id).address, info.id, true);

    // The query packet goes out through the peer packet loop; until peers can be
    // connected to, there is no servent to send it to.
    int32_t reached = 0;
    logNetworkMessage("Querying network: %s %s - %d servents", info.name.text(), idText, reached);
    return reached;
}
