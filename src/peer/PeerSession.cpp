#include "peer/PeerSession.h"

PeerSession::PeerSession(SystemServices& sys, IdList& originatedIds) : packetStream(sys, originatedIds)
{
    // Marks the receive buffer as holding no packet yet.
    packet.function = 0xFF;
    packet.length = 0;
}
