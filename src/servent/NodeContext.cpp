#include "servent/NodeContext.h"

#include "servent/RequestReply.h"

void NodeContext::serveIncoming(Servent&) { refuseRequest(503); }
void NodeContext::runOutgoingPeer(Servent&) { refuseRequest(503); }
void NodeContext::runPushReply(Servent&) { refuseRequest(503); }
