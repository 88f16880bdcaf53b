/*
 * Gathers the figures a report needs into plain values, so that the writers can format them
 * without going back to the live tables. The snapshot takes node-wide rates and counts first, then
 * copies the matched channels one by one. Hit lists are too large for that, so they are visited
 * through a single reused copy, found again by identifier each time.
 */
#include "admin/StatusSnapshot.h"

#include <memory>

#include "channel/Channel.h"
#include "channel/HitList.h"
#include "channel/HitListTable.h"
#include "core/FixedString.h"
#include "core/Stream.h"
#include "core/Version.h"
#include "formats/HttpVocabulary.h"
#include "core/SystemServices.h"
#include "formats/TextEncoding.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

void StatusSnapshot::read(NodeContext& node)
{
    ServentTable& table = node.servents;
    ChannelManager& cm = node.channels;
    now = node.sys.getTime();
    uptime = now - node.state.startTime;
    bandwidthOut = int32_t(table.streamOutputRate(false));
    bandwidthIn = int32_t(cm.totalInputRate());
    connectedIn = table.countConnected(Servent::typeIn);
    connectedOut = table.countConnected(Servent::typeOut);
    streams = table.countStreams(false);
    foundLists = cm.hitLists().countHitLists();

    ChannelInfo all;
    std::array<Channel*, ChannelManager::channelSlots> channels;
    int32_t count = cm.matchChannels(all, channels.data(), ChannelManager::channelSlots);
    relayedTotal = count;
    relayedCount = 0;
    HitListSnapshot list;
    for (int32_t i = 0; i < count; ++i) {
        // The slot is claimed only by the increment at the end, so a failed read leaves it to the
        // next channel. With 5 matched and one freed, relayedTotal is 5, relayedCount is 4 and the
        // array has no gap.
        RelayedChannel& r = relayed[size_t(relayedCount)];
        if (!r.channel.read(*channels[size_t(i)])) continue;  // freed meanwhile
        r.hosts = list.read(cm.hitLists(), r.channel.info.id) ? list.hits : 0;
        r.uptime = r.channel.info.getUptime(now, cm.maxUptime);
        ++relayedCount;
    }
}

void forEachFoundList(NodeContext& node, const std::function<void(const HitList&)>& visit)
{
    const HitListTable& lists = node.channels.hitLists();
    HitListIds ids;
    ids.read(lists);
    // A list holds 200 hits: one copy on the heap, reused for each list.
    auto copy = std::make_unique<HitListCopy>();
    for (int32_t i = 0; i < ids.count; ++i)
        if (copy->read(lists, ids.ids[size_t(i)])) visit(copy->list);
}

void writeReportAnswer(Stream& out, const char* contentType, const std::string& body)
{
    out.writeLine("%s", httpStatusOk);
    out.writeLine("%s %s", headerServer, velmorayAgent);
    out.writeLine("%s %s", headerContentType, contentType);
    // No length is sent, so the closing of the connection tells the client where the body ends.
    out.writeLine("%s", "Connection: close");
    out.writeLine("%s", "");
    out.write(body.data(), int32_t(body.size()));
}

std::string utf8Of(const FixedString& text) { return textToUtf8(text.recoded(StringKind::Plain).text()); }
