// One channel in detail: its description (with the live details when it is
// one of this node's) and the hosts its hit list names, newest first.

#include <cstdio>

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/SystemServices.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "settings/NodeSettings.h"

namespace {

// The description table; live is null for a channel known only from its hits.
void writeChannelInfo(HtmlWriter& page, const ChannelInfo& info, const ChannelSnapshot* live, NodeContext& node)
{
    UniqueId::Text id(info.id);
    // One buffer serves three links in turn, so each linkRow has to come before the next snprintf
    // overwrites the address.
    char address[FixedString::capacity + 64];
    int row = 0;
    page.openElement("table align=\"center\"");
    titleRow(page, "<b>Channel Information</b>", 2);

    snprintf(address, sizeof address, "velmoray://pls/%s", id.text);
    linkRow(page, row, "Name", address, HtmlText(info.name).text(), false);
    infoRow(page, row, "Genre", info.genre);
    infoRow(page, row, "Desc.", info.desc);
    // The channel's URL is an argument inside another URL here, so it is recoded with UrlText; a
    // bare & in it would end the url argument early. The visible text of the same link needs
    // HtmlText instead.
    snprintf(address, sizeof address, "/admin?cmd=redirect&url=%s", UrlText(info.url).text());
    linkRow(page, row, "URL", address, HtmlText(info.url).text(), true);
    infoRow(page, row, "Comment", info.comment);
    snprintf(address, sizeof address, "http://localhost:%d/stream/%s.%s", int(node.settings.serverPort.load()), id.text,
             getTypeName(info.contentType));
    linkRow(page, row, "ID", address, id.text, false);
    if (playsInBrowser(info)) {
        // This row is put together by hand because its cell holds the player's elements and not a
        // plain text.
        page.row(row++);
        cell(page, "Player");
        page.openElement("td");
        writeWebPlayer(page, info);
        page.closeElement();
        page.closeElement();
    }
    labelRow(page, row, "Type", getTypeName(info.contentType));
    page.row(row++);
    cell(page, "Bitrate");
    page.tag("td", "%d kb/s", info.bitrate);
    page.closeElement();

    if (live) {
        page.row(row++);
        cell(page, "Source");
        writeSourceCell(page, *live);
        page.closeElement();
        // The dash stays when the channel has no start time.
        FixedString uptime("-");
        if (info.playStartTime) {
            uint32_t now = node.sys.getTime();
            // Both times are unsigned, so a start later than now would wrap: 990 - 1000 gives
            // 4294967286. Such a start counts as an uptime of 0.
            uptime.setDuration(now > info.playStartTime ? now - info.playStartTime : 0);
        }
        labelRow(page, row, "Uptime", uptime.text());
        page.row(row++);
        cell(page, "Skips");
        countCell(page, info.skips);
        page.closeElement();
        labelRow(page, row, "Status", getStatusName(live->status));
    }

    titleRow(page, "<b>Current Track</b>", 2);
    infoRow(page, row, "Artist", info.track.artist);
    infoRow(page, row, "Title", info.track.title);
    infoRow(page, row, "Album", info.track.album);
    infoRow(page, row, "Genre", info.track.genre);
    infoRow(page, row, "Contact", info.track.contact);
    page.closeElement();  // table
}

// Writes one row for each hit of the snapshot, in the snapshot's order. The clock is read once
// before the loop, so the ages in all rows are measured from the same moment.
void writeHitTable(HtmlWriter& page, const UniqueId& channelId, const HitsSnapshot& view, const HostAddr& upstream,
                   NodeContext& node)
{
    UniqueId::Text id(channelId);
    uint32_t now = node.sys.getTime();
    page.openElement("table align=\"center\"");
    headerRow(page, {" ", "<b>IP:Port</b>", "<b>Hops</b>", "<b>Listeners</b>", "<b>Uptime</b>", "<b>Skips</b>",
                     "<b>Push</b>", "<b>Busy</b>", "<b>Stable</b>", "<b>Agent</b>", "<b>Update</b>"});
    for (int32_t i = 0; i < view.count; ++i) {
        const ChannelHit& hit = view.hits[size_t(i)];
        HostText host(hit.host);
        page.row(i);
        // The star marks the host this node is fed from. The isSet test keeps an unset upstream,
        // which is what a channel without live details passes, from matching a hit whose host is
        // unset too.
        cell(page, upstream.isSet() && hit.host == upstream ? "*" : "");
        // A firewalled host is shown as plain text; only the others get a link that names them in
        // its ip argument.
        if (hit.firewalled) {
            cell(page, host.text);
        } else {
            char address[128];
            snprintf(address, sizeof address, "velmoray://pls/%s?ip=%s", id.text, host.text);
            page.openElement("td");
            page.link(address, host.text);
            page.closeElement();
        }
        countCell(page, hit.hops);
        numberCell(page, hit.listeners);
        FixedString uptime;
        uptime.setDuration(hit.uptime);
        cell(page, uptime.text());
        countCell(page, hit.skips);
        cell(page, hit.firewalled ? "Yes" : "No");
        cell(page, hit.busy ? "Yes" : "No");
        cell(page, hit.stable ? "Yes" : "No");
        if (hit.agent[0])
            htmlCell(page, hit.agent);
        else
            cell(page, "-");
        FixedString updated("-");
        // A hit without a time, or with one that is not in the past, keeps the dash: at now 1000,
        // a time of 940 shows a duration of 60, while 1000 shows the dash.
        if (hit.time && now > hit.time) updated.setDuration(now - hit.time);
        cell(page, updated.text());
        page.closeElement();
    }
    page.closeElement();  // table
}

}  // namespace

// Takes the description from the live channel when relayed is set, otherwise from the hit list.
// When the wanted source is not found, neither branch runs and the page holds only its frame.
void writeChannelInfoPage(AdminContext& ctx, const UniqueId& id, bool relayed)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    // Both refresh settings have to be in place before writePageStart, which writes the head of
    // the page.
    page.refresh = node.settings.refreshHTML;
    page.holdRefreshWhilePlaying = true;
    writePageStart(ctx, menuNone);

    ChannelSnapshot live;
    bool haveLive = false;
    if (relayed) {
        // The lookup can give null and the read can fail; in both cases haveLive stays false and
        // live is not used.
        Channel* ch = node.channels.channelById(id);
        haveLive = ch && live.read(*ch);
    }
    HitsSnapshot hits;
    ChannelInfo listed;
    bool haveList = false;
    if (haveLive) {
        writeChannelInfo(page, live.info, &live, node);
        haveList = hits.read(node.channels.hitLists(), id);
    } else if (!relayed && node.channels.hitLists().hitListById(id, &listed)) {
        writeChannelInfo(page, listed, nullptr, node);
        haveList = hits.read(node.channels.hitLists(), id);
    }
    // The hit list is read separately from the description, so it can be absent while the
    // description is shown; then the table is left out.
    if (haveList) {
        page.tag("br");
        writeHitTable(page, id, hits, haveLive ? live.upstream : HostAddr(), node);
    }

    writePageEnd(ctx);
}
