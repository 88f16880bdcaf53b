// Packet statistics: what came in and went out by kind, with shares of the
// totals, the hop distance of what came in and the agent versions seen.

#include <array>
#include <cstdio>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTables.h"
#include "core/StatCounters.h"
#include "core/SystemServices.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Marks a column that has no counter. countCells tests for it before the value could be used as a
// counter number.
constexpr int noCounter = -1;

// One line of the table: in and out are counter numbers from StatCounters, not counts. Either may
// be noCounter, which gives dashes in that direction.
struct PacketRow {
    const char* label;
    int in;
    int out;
};

// The page shows the rows in this order. From "Accepted" down there is no outgoing counter, so
// their Out columns show dashes.
constexpr std::array<PacketRow, 15> packetRows = {{
    {"Total", StatCounters::packetsIn, StatCounters::packetsOut},
    {"Ping", StatCounters::pingIn, StatCounters::pingOut},
    {"Pong", StatCounters::pongIn, StatCounters::pongOut},
    {"Push", StatCounters::pushIn, StatCounters::pushOut},
    {"Query", StatCounters::queryIn, StatCounters::queryOut},
    {"Hit", StatCounters::hitIn, StatCounters::hitOut},
    {"Other", StatCounters::otherIn, StatCounters::otherOut},
    {"Accepted", StatCounters::accepted, noCounter},
    {"Dropped", StatCounters::dropped, noCounter},
    {"Duplicate", StatCounters::duplicate, noCounter},
    {"Old", StatCounters::old, noCounter},
    {"Dead", StatCounters::dead, noCounter},
    {"Routed", StatCounters::routed, noCounter},
    {"Broadcasted", StatCounters::broadcast, noCounter},
    {"Discarded", StatCounters::discarded, noCounter},
}};

// The count and its share of the total, or "-" for both.
void countCells(HtmlWriter& page, int counter, uint64_t total, NodeContext& node)
{
    // The test for a zero total also guards the division below. Both cells are still written,
    // which keeps the row at its full width.
    if (counter == noCounter || total == 0) {
        cell(page, "-");
        cell(page, "-");
        return;
    }
    uint64_t count = node.sys.stats().total(counter);
    countCell(page, count);
    // Whole percent, rounded down. Splitting off the quotient avoids multiplying the full count by
    // 100: 250 of 1000 gives 0 + 25000 / 1000 = 25, and 250 of 200 gives 100 + 5000 / 200 = 125.
    countCell(page, count / total * 100 + count % total * 100 / total);
}

}  // namespace

// Writes one five-column table: label, count in, share in, count out, share out. Each kind of row
// fills all five cells, with "-" where it has no figure, and the last row spans them.
void writePacketsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuNone);
    StatCounters& counters = node.sys.stats();
    // The totals are read once here, so all shares in a direction are taken against the same
    // figure.
    uint64_t totalIn = counters.total(StatCounters::packetsIn);
    uint64_t totalOut = counters.total(StatCounters::packetsOut);

    page.openElement("table width=\"50%\" border=\"0\" align=\"center\"");
    titleRow(page, "<b>Packets</b>", 5);

    int row = 0;
    page.row(row++);
    cell(page, " ");
    cell(page, "<b>In</b>");
    // tag takes a format, so the percent sign is passed as an argument instead of standing in the
    // format text.
    page.tag("td", "<b>In %s</b>", "%");
    cell(page, "<b>Out</b>");
    page.tag("td", "<b>Out %s</b>", "%");
    page.closeElement();

    for (const PacketRow& r : packetRows) {
        page.row(row++);
        cell(page, r.label);
        countCells(page, r.in, totalIn, node);
        countCells(page, r.out, totalOut, node);
        page.closeElement();
    }

    // Average bytes per packet in whole bytes, one figure for each direction. The share columns
    // get dashes, and a direction without packets shows a dash instead of dividing by zero.
    page.row(row++);
    cell(page, "Avg. Size");
    if (totalIn)
        countCell(page, counters.total(StatCounters::packetBytesIn) / totalIn);
    else
        cell(page, "-");
    cell(page, "-");
    if (totalOut)
        countCell(page, counters.total(StatCounters::packetBytesOut) / totalOut);
    else
        cell(page, "-");
    cell(page, "-");
    page.closeElement();

    for (int hops = 1; hops <= 10; ++hops) {
        page.row(row++);
        page.tag("td", "Hops %d", hops);
        // Relies on the ten hop counters being numbered consecutively from hops1: for hops 3 the
        // counter is hops1 + 2. Outgoing packets have no hop counters, hence noCounter on the next
        // line.
        countCells(page, StatCounters::hops1 + hops - 1, totalIn, node);
        countCells(page, noCounter, totalOut, node);
        page.closeElement();
    }

    // Without incoming packets there is nothing to take a share of, so the version rows are left
    // out and the division by totalIn below cannot meet zero.
    if (totalIn) {
        std::array<AgentVersion, NodeState::maxAgentVersions> versions;
        int32_t n = node.state.copyAgentVersions(versions);
        for (int32_t i = 0; i < n; ++i) {
            const AgentVersion& v = versions[size_t(i)];
            page.row(row++);
            // The version is shown as at least five hexadecimal digits, padded with zeros: 0x1234
            // appears as v01234.
            page.tag("td", "v%05X", v.version);
            countCell(page, v.count);
            // The count is widened before the multiplication because the product can exceed 32
            // bits: 50,000,000 times 100 is 5,000,000,000.
            countCell(page, uint32_t(uint64_t(v.count) * 100 / totalIn));
            cell(page, "-");
            cell(page, "-");
            page.closeElement();
        }
    }

    page.row(row++);
    page.tag("td colspan=\"5\"", "%s", "<a href=\"/admin?cmd=clear&packets=1\">Reset</a>");
    page.closeElement();
    page.closeElement();  // table

    writePageEnd(ctx);
}
