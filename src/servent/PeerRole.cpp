#include "servent/PeerRole.h"

#include <cstring>

#include "servent/RequestReply.h"

void PeerRole::runIncoming(Servent&) { refuseRequest(503); }
void PeerRole::runOutgoing(Servent&) {}
void PeerRole::slotReset(const Servent&) {}
bool PeerRole::openConnection(const HostAddr&, const UniqueId&, bool) { return false; }
PeerFigures PeerRole::figures(const Servent&) const { return {}; }
void PeerRole::connectNamedPeers(const char*, const UniqueId&, bool) {}

void PeerRole::connectFromUrlArgs(char* url, const UniqueId& privateNetworkID, bool trusted)
{
    char* query = std::strchr(url, '?');
    if (!query) return;
    *query = 0;
    connectNamedPeers(query + 1, privateNetworkID, trusted);
}
