// The connection slots in use, one row each, in slot order, then the
// streams served without a slot.

#include <cstdio>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"
#include "core/SystemServices.h"
#include "settings/NodeSettings.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "servent/StreamRecord.h"

namespace {

// Divides the count by the given seconds, so 150 packets over 60 seconds read "150 (2.5)". seconds
// must not be zero; writeRow writes "-" instead in that case.
void packetCell(HtmlWriter& page, uint32_t count, uint32_t seconds)
{
    page.tag("td", "%u (%.1f)", count, double(count) / seconds);
}

// Writes the eleven cells in the order of the heading row in writeConnectionsPage. A new column
// has to be added in both places, and in both branches of the type check below.
void writeRow(HtmlWriter& page, int32_t index, const ServentSnapshot& s, uint32_t now)
{
    page.row(index);

    page.openElement("td");
    char address[64];
    snprintf(address, sizeof address, "/admin?cmd=stopserv&index=%d", index);
    page.openElement("b");
    page.link(address, "Stop");
    page.closeElement();
    page.closeElement();

    cell(page, Servent::typeName(s.type));
    cell(page, Servent::statusName(s.status));
    // An unset start time, or one not before now, counts as 0. The subtraction is unsigned: with
    // now 99 and statusSince 100 it would wrap to 4294967295.
    uint32_t seconds = s.statusSince && now > s.statusSince ? now - s.statusSince : 0;
    page.tag("td", "%u%c", seconds, 's');

    page.openElement("td");
    page.text(HostText(s.remote).text);
    if (s.priority) page.text("*");
    if (s.networkID.isNonZero()) {
        page.text("<br>(");
        page.text(UniqueId::Text(s.networkID).text);
        page.text(")");
    }
    page.closeElement();

    // A stream fills the same four columns (In, Out, Queue, Route) as the other branch, with its
    // send position under Out.
    if (s.type == Servent::typeStream) {
        cell(page, "-");
        numberCell(page, s.sendPos);
        cell(page, "-");
        cell(page, "-");
    } else {
        if (seconds) {
            packetCell(page, s.packetsIn, seconds);
            packetCell(page, s.packetsOut, seconds);
        } else {
            cell(page, "-");
            cell(page, "-");
        }
        page.tag("td", "%s %d / %d", s.flowControl ? "FC" : "", s.normalQueued, s.priorityQueued);
        if (s.seenCount > 0) {
            FixedString age;
            age.setDuration(now > s.seenOldest ? now - s.seenOldest : 0);
            page.tag("td", "%s (%d)", age.text(), s.seenCount);
        } else {
            cell(page, "-");
        }
    }

    page.openElement("td");
    // The agent goes through writeHtmlText because page.text sends its argument as it stands.
    writeHtmlText(page, s.agent);
    page.closeElement();
    if (s.connected)
        page.tag("td", "%.1f", double(s.bytesPerSecond) * 8 / 1024);
    else
        cell(page, "-");

    page.closeElement();  // tr
}

}  // namespace

void writeConnectionsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    // writeHead reads this field, so it has to be set before the head is written.
    page.refresh = node.settings.refreshHTML;
    writePageStart(ctx, menuConnections);

    page.openElement("table width=\"95%\" align=\"center\"");
    headerRow(page, {"", "<b>Type</b>", "<b>Status</b>", "<b>Time</b>", "<b>IP:Port (net)</b>", "<b>In (pack/s)</b>",
                     "<b>Out (pack/s)</b>", "<b>Queue<br>(nrm/pri)</b>", "<b>Route</b>", "<b>Agent</b>",
                     "<b>Kbits/s</b>"});

    ServentTable& table = node.servents;
    // One time serves all rows. A servent that changes status after this point can have a
    // statusSince later than now, which writeRow shows as 0 seconds.
    uint32_t now = node.sys.getTime();
    ServentSnapshot view;
    for (int32_t i = 0; i < table.size(); ++i) {
        const Servent& s = table.slot(i);
        // Free slots are passed over before the copy is made. The type is tested again on the
        // copy, which is what writeRow shows.
        if (s.type == Servent::typeNone) continue;
        view.read(s, node.peers());
        if (view.type == Servent::typeNone) continue;  // freed meanwhile
        writeRow(page, i, view, now);
    }
    // Streams served without a slot, numbered on after the slots.
    if (const StreamRecords* streams = table.streams()) {
        for (int32_t i = 0; i < streams->rows(); ++i) {
            const StreamRecord* r = streams->record(i);
            // The acquire load keeps the reads of the record from moving ahead of the inUse test.
            if (!r || !r->inUse.load(std::memory_order_acquire)) continue;
            view.read(*r);
            if (view.type == Servent::typeNone) continue;
            // With 20 slots, record 3 gets index 23, which goes into its Stop link and also picks
            // the row colour.
            writeRow(page, table.size() + i, view, now);
        }
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}
