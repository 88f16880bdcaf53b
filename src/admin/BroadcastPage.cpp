// Broadcasting: the form that starts a relay of an outside source, and the
// channels this node broadcasts with where each is fed from.

#include <array>
#include <cstdio>

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

// The page is built top to bottom in one pass: the frame, a form that comes back to /admin as a
// command, then one table row for each channel whose snapshot says BROADCAST. Elements close in
// the reverse order of opening, so every early skip has to come before page.row opens a row.
void writeBroadcastPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuBroadcast);

    page.openElement("form method=\"get\" action=\"/admin\"");
    // The command travels as a hidden field because a browser replaces the query of a GET form's
    // action with the form's own fields; a cmd written into the action would be lost.
    writeHiddenField(page, "cmd", "fetch");
    page.openElement("table align=\"center\"");
    titleRow(page, "<b>External Source</b>", 2);
    const struct {
        const char* label;
        const char* name;
    } fields[] = {{"URL (Required)", "url"}, {"Name", "name"},       {"Description", "desc"},
                  {"Genre", "genre"},        {"Contact", "contact"}, {"Bitrate (kb/s)", "bitrate"}};
    int row = 0;
    for (const auto& f : fields) {
        page.row(row++);
        cell(page, f.label);
        page.openElement("td");
        page.writeFormattedElement("input name=\"%s\" size=\"40\" type=\"text\" value=\"\"", f.name);
        page.closeElement();
        page.closeElement();
    }
    page.row(row++);
    cell(page, "Type");
    page.openElement("td");
    page.openElement("select name=\"type\"");
    // openElement leaves the element open even when it is given a text, so the option needs its
    // own closeElement.
    page.openElement("option value=\"UNKNOWN\" selected=\"1\"", "Unknown");
    page.closeElement();
    for (const char* type : {"MP3", "OGG", "WMA", "NSV", "WMV", "RAW"}) {
        page.openFormattedElement("option value=\"%s\"", type);
        page.text(type);
        page.closeElement();
    }
    page.closeElement();  // select
    page.closeElement();  // td
    page.closeElement();  // tr
    page.openElement("tr");
    page.openElement("td colspan=\"2\" align=\"center\"");
    page.tag("input name=\"stream\" type=\"submit\" value=\"Create Relay\"");
    page.closeElement();
    page.closeElement();
    page.closeElement();  // table
    page.closeElement();  // form

    page.tag("br");
    page.openElement("table width=\"95%\" align=\"center\"");
    headerRow(page, {"<b>Channel</b>", "<b>Source</b>", "<b>Sync</b>", "<b>Bitrate (kb/s)</b>", "<b>Type</b>"});
    std::array<Channel*, ChannelManager::channelSlots> channels{};
    int32_t n = node.channels.matchChannels(ChannelInfo(), channels.data(), ChannelManager::channelSlots);
    HostText own(node.state.ownHost());
    ChannelSnapshot ch;
    // The row count starts again for the second table and grows only for channels that are shown,
    // so skipped ones leave no gap in the numbering.
    row = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The read comes first because status belongs to this channel only after it succeeds; the
        // one snapshot is reused, and after a failed read it must not be used.
        if (!ch.read(*channels[size_t(i)]) || ch.status != ChannelStatus::BROADCAST) continue;
        UniqueId::Text id(ch.info.id);
        page.row(row++);
        page.openElement("td");
        char address[128];
        // With a 32-digit id the fixed parts take 51 characters, which leaves 76 for the host text
        // before snprintf would cut it.
        snprintf(address, sizeof address, "velmoray://pls/%s?ip=%s", id.text, own.text);
        page.link(address, HtmlText(ch.info.name).text());
        page.closeElement();
        writeSourceCell(page, ch);
        numberCell(page, ch.syncNumber);
        bitrateCell(page, ch.info.bitrate);
        cell(page, getTypeName(ch.info.contentType));
        page.closeElement();
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}
