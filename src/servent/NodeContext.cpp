#include "servent/NodeContext.h"

#include "channel/ChannelManager.h"
#include "servent/RequestReply.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

void NodeContext::serveIncoming(Servent&) { refuseRequest(503); }
void NodeContext::runPushReply(Servent&) { refuseRequest(503); }

PeerRole& NodeContext::peers() const
{
    static PeerRole none;
    return peerRole ? *peerRole : none;
}

SettingsObjects NodeContext::settingsObjects() const { return SettingsObjects{&settings, &channels}; }

void NodeContext::restartListeners()
{
    state.restartServers = true;
    state.wakeMaintenance();
}

void NodeContext::broadcastMessageChanged() { channels.broadcastMessageChanged(); }

void NodeContext::forcedAddressChanged() { state.followForcedAddress(); }
