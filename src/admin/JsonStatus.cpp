/*
 * Builds the node's status as one JSON text and sends it as a report answer. buildJsonStatus fills
 * a StatusSnapshot first, then hands one JsonWriter from section to section. The writer nests by
 * order of calls, so each helper has to close exactly what it opens. Relayed channels and the
 * totals come from the snapshot, while the hit lists and the host cache are read from the node
 * when their section is written.
 */
#include "admin/JsonStatus.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "admin/StatusSnapshot.h"
#include "channel/ChannelHit.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelTypes.h"
#include "channel/HitList.h"
#include "core/HostAddr.h"
#include "core/Stream.h"
#include "core/UniqueId.h"
#include "core/Version.h"
#include "formats/HttpVocabulary.h"
#include "formats/JsonWriter.h"
#include "formats/TextEncoding.h"
#include "servent/NodeContext.h"
#include "settings/HostCache.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Returns a std::string, so the text outlives the local buffer it is formed in.
std::string idText(const UniqueId& id)
{
    char text[UniqueId::textCapacity];
    id.toText(text, sizeof text);
    return text;
}

std::string addressText(const HostAddr& host)
{
    char text[HostAddr::textCapacity];
    host.toText(text, sizeof text);
    return text;
}

// The members of a "channel" element; uptime as the report gives it.
void channelMembers(JsonWriter& json, const ChannelInfo& info, uint32_t uptime)
{
    // Writes into the object that is open at the moment, so the caller opens the channel's object
    // before and closes it after.
    json.text("name", utf8Of(info.name));
    json.text("id", idText(info.id));
    json.number("bitrate", info.bitrate);
    json.text("type", getTypeName(info.contentType));
    json.text("genre", utf8Of(info.genre));
    json.text("desc", utf8Of(info.desc));
    json.text("url", utf8Of(info.url));
    // Relayed channels pass their own uptime; found channels pass 0.
    json.number("uptime", int32_t(uptime));
    json.text("comment", utf8Of(info.comment));
    json.number("skips", int32_t(info.skips));
}

void trackObject(JsonWriter& json, const TrackInfo& track)
{
    json.openObject("track");
    json.text("title", utf8Of(track.title));
    json.text("artist", utf8Of(track.artist));
    json.text("album", utf8Of(track.album));
    json.text("genre", utf8Of(track.genre));
    json.text("contact", utf8Of(track.contact));
    json.close();
}

void relayedChannels(JsonWriter& json, const StatusSnapshot& status)
{
    json.openObject("channels_relayed");
    json.number("total", status.relayedCount);
    json.openArray("channel");
    for (int32_t i = 0; i < status.relayedCount; ++i) {
        const RelayedChannel& r = status.relayed[size_t(i)];
        // Array elements have no name, hence nullptr; members of an object are given one.
        json.openObject(nullptr);
        channelMembers(json, r.channel.info, r.uptime);
        json.openObject("relay");
        json.number("listeners", r.channel.listeners);
        json.number("relays", r.channel.relays);
        json.number("hosts", r.hosts);
        json.text("status", getStatusName(r.channel.status));
        json.close();
        trackObject(json, r.channel.info.track);
        json.close();
    }
    json.close();
    json.close();
}

void hitObject(JsonWriter& json, const ChannelHit& hit, uint32_t now)
{
    char agent[ChannelHit::agentCapacity];
    // The copy is bounded by agentCapacity and ends in a zero byte; the conversion to UTF-8 below
    // works on it.
    std::snprintf(agent, sizeof agent, "%s", hit.agent);
    json.openObject(nullptr);
    json.text("ip", addressText(hit.host));
    json.number("hops", int32_t(hit.hops));
    json.number("listeners", hit.listeners);
    json.number("uptime", int32_t(hit.uptime));
    json.number("skips", int32_t(hit.skips));
    // The flags are written as the numbers 1 and 0, not as true and false, so readers must compare
    // with numbers.
    json.number("push", hit.firewalled ? 1 : 0);
    json.number("busy", hit.busy ? 1 : 0);
    json.number("stable", hit.stable ? 1 : 0);
    json.text("agent", textToUtf8(agent));
    // Seconds since the hit was last updated, measured from the snapshot's time: now 1000 and time
    // 940 give 60.
    json.number("update", int32_t(now - hit.time));
    json.close();
}

void foundChannels(JsonWriter& json, NodeContext& node, const StatusSnapshot& status)
{
    json.openObject("channels_found");
    // Counted when the snapshot was read, whereas the lists are walked below, so the array can
    // differ in length if lists came or went in between.
    json.number("total", status.foundLists);
    json.openArray("channel");
    forEachFoundList(node, [&](const HitList& list) {
        // Counted once per list, so the figures below belong together.
        const HitList::Counts c = list.counts();
        json.openObject(nullptr);
        channelMembers(json, list.info, 0);
        json.openObject("hits");
        json.number("listeners", c.listeners);
        json.number("hosts", c.hits);
        json.number("busy", c.busy);
        json.number("stable", c.stable);
        json.number("firewalled", c.firewalled);
        json.number("closest", int32_t(list.closestHops()));
        json.number("furthest", int32_t(list.furthestHops()));
        json.number("newest", int32_t(status.now - list.newestHitTime()));
        json.openArray("host");
        // Empty entries of the list are passed over, so the host array can be empty while the
        // channel is still reported.
        for (const ChannelHit& hit : list.hits)
            if (!hit.isEmpty()) hitObject(json, hit, status.now);
        json.close();
        json.close();
        trackObject(json, list.info.track);
        json.close();
    });
    json.close();
    json.close();
}

void hostCache(JsonWriter& json, NodeContext& node)
{
    // Has room for the whole cache. The entries are copied out in one call, and the JSON is then
    // formed from the copy alone.
    std::array<HostCacheEntry, HostCache::capacity> entries;
    node.state.hostCache.snapshot(entries);
    json.openObject("host_cache");
    json.openArray("host");
    for (const HostCacheEntry& entry : entries) {
        if (!entry.isUsed()) continue;
        json.openObject(nullptr);
        json.text("ip", addressText(entry.address));
        json.text("type", hostTypeName(entry.type));
        json.number("time", int32_t(entry.time));
        // Left out when the ID is zero, so readers must treat networkID as optional.
        if (entry.networkID.isNonZero()) json.text("networkID", idText(entry.networkID));
        json.close();
    }
    json.close();
    json.close();
}

}  // namespace

std::string buildJsonStatus(NodeContext& node)
{
    auto snapshot = std::make_unique<StatusSnapshot>();  // 16 channel copies: too large for the stack
    StatusSnapshot& status = *snapshot;
    // Must come before the sections, which take their counts and the time from the snapshot.
    status.read(node);

    JsonWriter json;
    json.openObject(nullptr);
    json.openObject("servent");
    json.number("uptime", int32_t(status.uptime));
    json.close();
    json.openObject("bandwidth");
    json.number("out", status.bandwidthOut);
    json.number("in", status.bandwidthIn);
    json.close();
    json.openObject("connections");
    json.number("total", status.connectedIn + status.connectedOut);
    json.number("streams", status.streams);
    json.close();
    relayedChannels(json, status);
    foundChannels(json, node, status);
    hostCache(json, node);
    json.close();
    return json.take();
}

void writeJsonStatus(NodeContext& node, Stream& out)
{
    // The document is complete before writeReportAnswer is called, so an exception while building
    // it leaves nothing half sent.
    writeReportAnswer(out, "application/json; charset=utf-8", buildJsonStatus(node));
}
