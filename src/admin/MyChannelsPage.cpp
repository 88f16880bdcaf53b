// This node's own channels, relayed or broadcast: one row a slot in use, with
// the links that bump, keep or stop it, its stream's address and identifier,
// and a player that plays it in the page.

#include <array>
#include <cstdio>

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTables.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "servent/NodeContext.h"
#include "settings/NodeSettings.h"

// Works in two stages: matchChannels gathers pointers to the channels, then each one is copied
// into a ChannelSnapshot and its row is written from that copy. The single snapshot is reused for
// all rows, so the result of read must be tested before any of its fields are used.
void writeMyChannelsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    page.refresh = node.settings.refreshHTML;
    // Both refresh settings go in before writePageStart, which hands the writer to
    // writePageHeader. A reload would cut off a player running in the page.
    page.holdRefreshWhilePlaying = true;
    writePageStart(ctx, menuMyChannels);

    page.openElement("table width=\"95%\" align=\"center\"");
    headerRow(page, {"<b>Channel</b>", "<b>Genre</b>", "<b>Bitrate (kb/s)</b>", "<b>Stream</b>", "<b>Relays</b>",
                     "<b>Listeners</b>", "<b>Status</b>", "<b>Keep</b>"});

    std::array<Channel*, ChannelManager::channelSlots> channels{};
    int32_t n = node.channels.matchChannels(ChannelInfo(), channels.data(), ChannelManager::channelSlots);
    ChannelCellOptions options;
    // With relayed set, writeChannelCell offers Bump, Keep and Stop and leaves out Relay, even
    // though relay is set as well.
    options.play = options.contact = options.relay = options.info = options.relayed = true;
    ChannelSnapshot ch;
    int32_t row = 0;
    for (int32_t i = 0; i < n; ++i) {
        // A slot freed since matchChannels ran is passed over. Row advances after this test, so
        // skipped channels leave no gap in the row numbers.
        if (!ch.read(*channels[size_t(i)])) continue;
        UniqueId::Text id(ch.info.id);
        page.row(row++);
        writeChannelCell(page, ch.info, options);
        htmlCell(page, ch.info.genre);
        bitrateCell(page, ch.info.bitrate);
        page.openElement("td align=\"center\"");
        char address[64];
        snprintf(address, sizeof address, "/stream/%s.%s", id.text, getTypeExtension(ch.info.contentType));
        page.link(address, getTypeName(ch.info.contentType));
        page.tag("br");
        page.tag("font size=\"-1\"", "%s", id.text);
        page.tag("br");
        writeWebPlayer(page, ch.info);
        page.closeElement();
        numberCell(page, ch.relays);
        numberCell(page, ch.listeners);
        cell(page, getStatusName(ch.status));
        cell(page, ch.stayConnected ? "Yes" : "No");
        page.closeElement();
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}
