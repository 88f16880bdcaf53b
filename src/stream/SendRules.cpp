#include "stream/SendRules.h"

#include "channel/Channel.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

bool PreviewTerms::allows(const NodeSettings& settings, const NodeState& state, uint32_t now) const
{
    HostAddr direct = client;
    direct.port = 0;
    // Admitted without a direct filter (see previewAllowed), so not cut off
    // by the lack of one either.
    if (direct.sameAddress(HostAddr(state.ownHost().ip, 0))) return true;
    if (!settings.matchesFilter(AddressFilter::flagDirect, direct)) return false;
    if (nodeAgent || settings.matchesFilter(AddressFilter::flagPrivate, client)) return true;
    const int32_t limit = settings.maxPreviewTime;
    if (limit == 0) return true;
    return now - startTime <= uint32_t(limit);
}

void SyncState::noteSync(const uint8_t* data, uint32_t len)
{
    lastSync = len >= 4 ? getLE32(data) : 0;
    // The source's numbering restarted.
    if (int32_t(sentSync - lastSync) > 64) sentSync = lastSync - 1;
}

bool SyncState::takeData()
{
    if (lastSync <= sentSync) return false;
    sentSync = lastSync;
    syncWaits = 0;
    return true;
}

void SyncState::endPacket()
{
    if (++syncWaits > maxSyncWaits) throw StreamException("Unable to sync");
}

bool RawRules::sends(uint32_t type, const uint8_t* data, uint32_t len, uint32_t number)
{
    if (type == ChanPacket::typeSync) {
        sync.noteSync(data, len);
    } else if (type == ChanPacket::typeData) {
        if (sync.takeData()) return true;
        heldBack();
    } else if (type == ChanPacket::typeHead) {
        // The header block is also in the ring as a HEAD packet, where the
        // stream starts; sending it twice would repeat the stream's opening
        // pages, which players refuse.
        return !(headerNumber != 0 && number == headerNumber);
    }
    return false;
}

void RawRules::heldBack() const
{
    logChannelMessage("SYNC wait: %d - %d", int(sync.sentSync - sync.lastSync), sync.syncWaits);
}

bool MetaRules::sends(uint32_t type, const uint8_t* data, uint32_t len)
{
    if (type == ChanPacket::typeSync) {
        sync.noteSync(data, len);
    } else if (type == ChanPacket::typeData) {
        if (sync.takeData()) return true;
        heldBack();
    }
    return false;
}

void MetaRules::heldBack() const
{
    logDebugMessage("SYNC wait: %d - %d", int(sync.sentSync - sync.lastSync), sync.syncWaits);
}

bool MetaRules::passed(uint32_t n)
{
    held += n;
    return held >= interval;
}

size_t MetaRules::nextBlock(const Channel& channel, uint32_t now, int32_t messageInterval,
                            uint8_t (&block)[IcyMetadata::blockCapacity])
{
    held = 0;
    return meta.nextBlock(channel.infoCopy(), now, messageInterval, block);
}

void lowerCount(std::atomic<int32_t>& count)
{
    int32_t now = count.load(std::memory_order_relaxed);
    while (now > 0 && !count.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
    }
}

void updateStayConnected(const NodeSettings& settings, Channel& channel, bool mayClear)
{
    if (settings.autoRelayKeep != 2) return;
    bool relays = channel.relays.load(std::memory_order_relaxed) > 0;
    bool listeners = channel.listeners.load(std::memory_order_relaxed) > 0;
    if (relays && listeners)
        channel.stayConnected = true;
    else if (mayClear && !relays && !listeners)
        channel.stayConnected = false;
}
