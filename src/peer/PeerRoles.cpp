/*
 * Runs a peer connection on its slot's thread: the session is set up first, then the handshake,
 * then a loop that lasts until the connection ends.
 */
#include "peer/PeerRoles.h"

#include "core/Exceptions.h"
#include "peer/PeerHandshake.h"
#include "peer/PeerSession.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"

void runIncomingPeer(Servent& slot)
{
    NodeContext& node = slot.node();
    PeerSession session(slot);
    slot.setStatus(Servent::statusHandshake);
    peerHandshakeIn(slot);
    if (!slot.socket()) throw StreamException("Servent has no socket");
    int32_t connected = node.servents.countConnected(Servent::typeIn) + node.servents.countConnected(Servent::typeOut);
    // Chosen once, after the handshake: a root with minConnected or more peers only trades pongs,
    // below that it keeps the newcomer.
    if (node.settings.isRoot && connected >= node.settings.minConnected)
        session.runRootPongLoop();
    else
        session.runPacketLoop();
}

void runOutgoingPeer(Servent& slot)
{
    PeerSession session(slot);
    peerHandshakeOut(slot);
    session.runPacketLoop();
}
