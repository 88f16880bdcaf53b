// Channel pieces whose protocols are built with the relay and the peer packets.
// Until then a relay ends its channel at once, and a hit reaches nobody because
// no peer connection exists. Every caller already has its final shape: replace
// the function here, not the callers.

#include "channel/Channel.h"
#include "channel/ChannelNetwork.h"
#include "core/Log.h"

namespace {

int endUnavailable(ThreadRecord* record, const char* what)
{
    auto* ch = static_cast<Channel*>(record->data);
    record->lock.lock();
    logChannelMessage("Ch.%d %s unavailable", ch->index.load(), what);
    ch->endThread();
    return 0;
}

}  // namespace

int Channel::relayThread(ThreadRecord* record) { return endUnavailable(record, "relay"); }

int32_t broadcastHitPacket(Channel&, const HitAnnouncement&, Servent*) { return 0; }
