#include "peer/PeerSession.h"

PeerSession::PeerSession(StatCounters& counters, IdList& originatedIds) : packetStream(counters, originatedIds)
{
    // Marks the receive buffer as holding no packet yet.
    packet.function = 0xFF;
    packet.length = 0;
}
