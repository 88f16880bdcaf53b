/*
 * Builds one hit packet from a list of channels. Each channel's info is copied and turned into a
 * "channel" element with its "track" child, which NetPacket::makeHit then writes out. Channels
 * beyond channelSlots are left out, and the result is that of makeHit.
 */
#include "peer/ChannelHitPacket.h"

#include <memory>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelNetwork.h"
#include "core/SystemServices.h"
#include "formats/XmlNode.h"
#include "peer/NetPacket.h"
#include "servent/NodeContext.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

bool makeChannelHit(NodeContext& node, NetPacket& hit, Channel* const* channels, int32_t count,
                    const NetPacket* query, const HitAnnouncement& own)
{
    constexpr int32_t maxChannels = ChannelManager::channelSlots;
    if (count > maxChannels) count = maxChannels;
    uint32_t now = node.sys.getTime();
    // Owns the elements that records points to with raw pointers, so it must outlive the makeHit
    // call.
    std::unique_ptr<XmlNode> elements[maxChannels];
    HitChannel records[maxChannels];
    for (int32_t i = 0; i < count; ++i) {
        const Channel& ch = *channels[i];
        ChannelInfo info = ch.infoCopy();
        elements[i] = info.makeChannelElement(info.getUptime(now, node.channels.maxUptime));
        elements[i]->addChild(info.makeTrackElement());
        records[i] = {ch.index.load(std::memory_order_relaxed), uint32_t(info.bitrate),
                      ch.listeners.load(std::memory_order_relaxed), elements[i].get()};
    }
    std::unique_ptr<XmlNode> servent = NetPacket::makeServentElement(node.settings.maxPreviewTime);
    HitFlags flags{own.firewalled, own.busy, own.stable};
    // Clamped before narrowing, as a bare cast would turn 256 into 0; here 300 gives 255 and -1
    // gives 0.
    uint8_t ttl = uint8_t(own.ttl < 0 ? 0 : own.ttl > 255 ? 255 : own.ttl);
    return hit.makeHit(node.sys, own.host, records, count, query, flags, ttl, *servent, node.state.originatedIds);
}
