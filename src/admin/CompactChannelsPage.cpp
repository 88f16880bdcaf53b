// The compact channel list for small player windows: the available hit lists
// by name, filtered by name, genre or bitrate, with a search that refreshes
// until it is stopped.

#include <cstring>

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"
#include "channel/ChannelManager.h"
#include "channel/HitList.h"
#include "channel/HitListTable.h"
#include "formats/QueryArgs.h"
#include "servent/NodeContext.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

// Works in two passes: the first walks the hit list table, counts the lists and collects the keys
// of those that match; the second, after the head and the form are written, reads each list again
// by its id and writes its row.
void writeCompactChannelsPage(AdminContext& ctx, const char* filterText, const char* filterField, bool stopped)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    NodeSettings& sm = node.settings;
    HitListTable& table = node.channels.hitLists();
    // The comparisons below need real strings, so null becomes the empty text, which selects the
    // name filter.
    if (!filterText) filterText = "";
    if (!filterField) filterField = "";

    ChannelInfo terms;
    // Any field other than the exact words "genre" and "bitrate" falls back to the name; "GENRE"
    // does too, as the comparison minds case. The form below sends this settled value back, not
    // the one received.
    const char* field = "name";
    if (!std::strcmp(filterField, "genre")) {
        field = "genre";
        terms.genre.set(filterText);
    } else if (!std::strcmp(filterField, "bitrate")) {
        field = "bitrate";
        terms.bitrate = textToInt(filterText);
    } else {
        terms.name.set(filterText);
    }

    HitListKeys lists;
    int32_t known = 0;
    table.forEachHitList([&](const HitList& list) {
        // Counted before the filter, so the total in the last line covers unavailable and
        // unmatched lists as well.
        ++known;
        if (list.isAvailable() && list.info.match(terms)) lists.add(list, 0, list.info.name.text());
    });
    lists.sort(true, false);

    // This depends on the count of the walk above and must come before the head is written. A
    // stopped search or a full table leaves the page's refresh setting untouched.
    if (!stopped && known < HitListTable::size) page.refresh = sm.refreshHTML;
    writePageHeader(ctx.out, page);

    // The page uses writePageHeader and not writePageStart, so it writes the update notice and the
    // root message itself and has no menu bar.
    if (!node.state.updateURL.isEmpty()) {
        page.openElement("div align=\"center\"");
        page.tag("font color=\"#FF0000\"", "%s", "<b>! Attention !</b>");
        page.closeElement();
        page.openElement("div align=\"center\"");
        page.openElement("b");
        page.link("/admin?cmd=upgrade", "Click here to update your client", true);
        page.closeElement();
        page.closeElement();
    }
    HtmlText rootMsg(sm.rootMsg.get());
    if (rootMsg.text()[0]) {
        page.openElement("div align=\"center\"");
        page.openElement("b", rootMsg.text());
        page.closeElement();
        page.closeElement();
    }

    page.openElement("form method=\"get\" action=\"/admin?\"");
    writeHiddenField(page, "page", "winamp-chans");
    HtmlText wildcard(filterText);
    // While the search runs, the form offers only the stop button and carries the filter along in
    // hidden fields, so the stopped page opens with the same filter ready to edit.
    if (!stopped) {
        page.tag("input name=\"stop\" type=\"submit\" value=\"Stop Search\"");
        page.writeFormattedElement("input name=\"wildcard\" type=\"hidden\" value=\"%s\"", wildcard.text());
        writeHiddenField(page, "type", field);
    } else {
        page.openElement("select name=\"type\"");
        // The two arrays run in parallel: the value at an index goes into the query and the label
        // at the same index is shown, so both need the same order and length.
        const char* const values[] = {"name", "genre", "bitrate"};
        const char* const labels[] = {"Name", "Genre", "BitRate"};
        for (size_t i = 0; i < 3; ++i) {
            page.openFormattedElement("option value=\"%s\"%s", values[i],
                                      !std::strcmp(values[i], field) ? " selected=\"1\"" : "");
            page.text(labels[i]);
            page.closeElement();
        }
        page.closeElement();
        page.writeFormattedElement("input name=\"wildcard\" type=\"text\" value=\"%s\"", wildcard.text());
        page.tag("input name=\"search\" type=\"submit\" value=\"Search\"");
    }
    page.closeElement();  // form

    page.openElement("table width=\"100%\"");
    page.openElement("tr bgcolor=\"#cccccc\"");
    page.tag("td width=\"5%\"", "%s", "<b><font size=\"-1\">Play</font></b>");
    page.tag("td width=\"95%\"", "%s", "<b><font size=\"-1\">Velmoray Channel</font></b>");
    page.closeElement();
    int32_t shown = 0;
    HitListSnapshot list;
    for (int32_t i = 0; i < lists.count; ++i) {
        // A list can be gone since its key was collected. It is skipped before a row is opened,
        // and shown does not count it.
        if (!list.read(node.channels.hitLists(), lists.at(i).id)) continue;
        UniqueId::Text id(list.info.id);
        page.row(shown++);
        page.tag("td", "<font face=\"Webdings\" size=\"+2\"><a href=\"/pls/%s\">U</a></font>", id.text);
        // Texts from the channel are passed as arguments and never as part of the format, so a
        // percent sign in a name is printed as it is. The HtmlText temporaries last until the call
        // ends.
        page.tag("td", "<font size=\"-1\"><b>%s</b><br>%s %d kb/s - (%s) [%s-%s]</font>", HtmlText(list.info.name).text(),
                 getTypeName(list.info.contentType), list.info.bitrate, HtmlText(list.info.genre).text(),
                 HtmlText(list.info.track.artist).text(), HtmlText(list.info.track.title).text());
        page.closeElement();
    }
    page.closeElement();  // table

    // With 40 lists known, 12 matched and one of those gone by the second pass, a stopped search
    // reports 11 out of 40.
    if (!stopped)
        page.tag("b", "%s", "Searching...");
    else
        page.tag("b", "<font size=\"-1\">Displayed %d out of %d channels.</font>", shown, known);

    writePageEnd(ctx);
}
