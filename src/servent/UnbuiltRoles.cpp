// The roles of a connection whose protocols are built with the peer code. Each
// refuses with "503 Service Unavailable" until then, so every caller already
// has its final shape: replace the function here, not the callers.

#include "channel/ChannelTypes.h"
#include "formats/HttpStream.h"
#include "servent/IncomingHandshake.h"
#include "servent/Servent.h"

void Servent::runIncomingPeer() { refuseRequest(503); }

// An outgoing peer that cannot be greeted counts as a refused connection.
void Servent::peerHandshakeOut() { refuseRequest(503); }

void Servent::runPacketLoop() { refuseRequest(503); }

// The channel manager has no channel slots yet, so no channel can be pushed.
bool Servent::findPushChannel(int32_t, UniqueId&) { return false; }
