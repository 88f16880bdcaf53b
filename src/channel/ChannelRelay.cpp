// STAND-IN(relay): the relay from other nodes is built with the relay code.
// Until then a relay ends its channel at once. Its caller already has its final
// shape: replace the function here, not the callers.

#include "channel/ChannelRelay.h"

#include "channel/Channel.h"
#include "core/Log.h"
#include "core/ThreadRecord.h"

int ChannelRelay::threadMain(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    logChannelMessage("Ch.%d relay unavailable", guard.owner.index.load());
    return 0;
}
