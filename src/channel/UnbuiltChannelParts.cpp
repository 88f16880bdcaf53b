// Channel pieces whose protocols are built with the relay, the URL sources and
// the peer packets. Until then a relay or a fetched broadcast ends its channel
// at once, and a hit reaches nobody because no peer connection exists. Every
// caller already has its final shape: replace the function here, not the callers.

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

int Channel::sourceThread(ThreadRecord* record) { return endUnavailable(record, "source"); }

int32_t broadcastHitPacket(Channel&, const HitAnnouncement&, Servent*) { return 0; }
