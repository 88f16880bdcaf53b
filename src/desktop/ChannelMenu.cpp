/*
 * Builds the two groups of the tray menu as vectors of copied entries. One builder copies the hit
 * lists first and adds labels and ticks in later passes; the other fills each entry in a single
 * pass over the matched channels. Both share the label, play-state and sorting helpers.
 */
#include "desktop/ChannelMenu.h"

#include <strings.h>

#include <algorithm>
#include <array>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelTypes.h"
#include "channel/HitListTable.h"
#include "desktop/Notices.h"

std::string channelMenuLabel(const ChannelInfo& info)
{
    std::string name = info.name.recoded(StringKind::Plain).text();
    // Cut by bytes of the stored text, as the table stores it, before it is shown.
    if (name.size() > ChannelMenuEntry::nameLimit) name = name.substr(0, ChannelMenuEntry::nameLimit) + "...";
    char tail[64];
    std::snprintf(tail, sizeof tail, "  (%d kb/s %s)", int(info.bitrate), getTypeName(info.contentType));
    // Only the name goes through displayText; the tail is appended as formatted, such as "  (128
    // kb/s MP3)".
    return displayText(name.c_str()) + tail;
}

namespace {

void sortByName(std::vector<ChannelMenuEntry>& entries)
{
    // Stable, so names that differ only in case, such as "Jazz" and "jazz", keep their table
    // order.
    std::stable_sort(entries.begin(), entries.end(), [](const ChannelMenuEntry& a, const ChannelMenuEntry& b) {
        return strcasecmp(a.info.name.text(), b.info.name.text()) < 0;
    });
}

bool isPlaying(ChannelStatus status) { return status == ChannelStatus::RECEIVE || status == ChannelStatus::BROADCAST; }

}  // namespace

std::vector<ChannelMenuEntry> buildChannelMenu(ChannelManager& channels)
{
    std::vector<ChannelMenuEntry> entries;
    // Copied under the table's lock one list at a time (a description and a
    // count, never the hosts); the channel states are read after it is released.
    channels.hitLists().forEachHitList([&](const HitList& list) {
        ChannelMenuEntry entry;
        // The size before the push numbers the lists 0, 1, 2 in table order. Sorting later moves
        // the entry but not this number, which the menu commands rely on.
        entry.tableIndex = int32_t(entries.size());
        entry.info = list.info;
        entry.greyed = !list.isAvailable();
        entries.push_back(std::move(entry));
    });
    for (auto& entry : entries) {
        entry.label = channelMenuLabel(entry.info);
        entry.hasSite = entry.info.url.isLink();
    }
    for (auto& entry : entries) {
        const Channel* ch = channels.channelById(entry.info.id);
        // A hit list whose channel this node does not hold stays unticked.
        if (!ch) continue;
        entry.ticked = isPlaying(ch->getStatus());
    }
    sortByName(entries);
    return entries;
}

std::vector<ChannelMenuEntry> buildOwnChannelMenu(ChannelManager& channels)
{
    std::array<Channel*, ChannelManager::channelSlots> found{};
    const int32_t n = channels.matchChannels(ChannelInfo(), found.data(), ChannelManager::channelSlots);
    std::vector<ChannelMenuEntry> entries;
    for (int32_t i = 0; i < n; ++i) {
        Channel& ch = *found[size_t(i)];
        ChannelMenuEntry entry;
        entry.tableIndex = ch.index;
        entry.info = ch.infoCopy();
        entry.label = channelMenuLabel(entry.info);
        entry.hasSite = entry.info.url.isLink();
        entry.ticked = isPlaying(ch.getStatus());
        // greyed keeps its default of false here: no host availability is consulted for an own
        // channel.
        entries.push_back(std::move(entry));
    }
    sortByName(entries);
    return entries;
}
