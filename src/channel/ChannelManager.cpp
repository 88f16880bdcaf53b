#include "channel/ChannelManager.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<ChannelManager*> currentManager{nullptr};
}  // namespace

ChannelManager::ChannelManager()
{
    broadcastMsgInterval = 10;
    broadcastID.generate();
    deadHitAge = 600;
    forceReadDelay = 0;
    icyMetaInterval = 8192;
    maxStreamsPerChannel = 0;
    broadcastMsg.clear();
    minBroadcastTTL = 1;
    maxBroadcastTTL = 7;
    pushTimeout = 60;
    pushTries = 5;
    maxPushHops = 8;
    maxUptime = 0;
    autoQuery = 0;
    lastAutoQueryTime = 0;
    bumpskips = 50;
}

void ChannelManager::restoreChannel(const SavedChannel& saved)
{
    // Needs the channel slots, which come with the channel table; until then
    // there is nothing to run a restored channel on.
    (void)saved;
}

int32_t ChannelManager::savedChannels(std::array<SavedChannel, channelSlots>& out) const
{
    // No channel slots yet, so no channel to save.
    (void)out;
    return 0;
}

ChannelManager& chanMgr()
{
    ChannelManager* m = currentManager.load(std::memory_order_acquire);
    if (!m) std::abort();  // a programming error: nothing asks before start-up installs it
    return *m;
}
bool hasChannelManager() { return currentManager.load(std::memory_order_acquire) != nullptr; }
void installChannelManager(ChannelManager* instance) { currentManager.store(instance, std::memory_order_release); }
