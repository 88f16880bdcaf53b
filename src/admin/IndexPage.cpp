// The front page: this node at a glance, its bandwidth, outside links and what
// the hit lists say about the network.

#include <array>
#include <cstdio>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTables.h"
#include "channel/ChannelManager.h"
#include "channel/HitList.h"
#include "core/SystemServices.h"
#include "core/StatCounters.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "servent/ServentTable.h"

namespace {

// Both members point at string literals, so an entry owns nothing. The text is sent as HTML
// without recoding.
struct UsefulLink {
    const char* address;  // handed to the redirect command
    const char* text;
};

// Outside help for whoever runs the node; a deployment puts its own sites here.
constexpr std::array<UsefulLink, 6> usefulLinks = {{
    {"www.velmoray.example/", "Velmoray home page"},
    {"www.velmoray.example/help/", "Help"},
    {"www.velmoray.example/faq/", "FAQ"},
    {"www.velmoray.example/setup/", "Setting up a node"},
    {"www.velmoray.example/broadcast/", "Broadcasting guide"},
    {"forum.velmoray.example/", "User community"},
}};

void writeInformationBox(HtmlWriter& page, NodeContext& node)
{
    ChannelManager& cm = node.channels;
    ServentTable& table = node.servents;
    // Scratch space refilled for one row after another, so each labelRow call has to come before
    // the next value is formatted.
    char value[256];
    int row = 0;
    openTitledTable(page, "<b>Information</b>", 2);

    node.state.ownHost().ipText(value, sizeof value);
    labelRow(page, row, "Server IP", value);
    uint32_t now = node.sys.getTime(), started = node.state.startTime;
    FixedString uptime;
    // Shows 0 when the clock is not past the start time, as the unsigned difference would
    // otherwise wrap to a huge uptime.
    uptime.setDuration(now > started ? now - started : 0);
    labelRow(page, row, "Uptime", uptime.text());
    snprintf(value, sizeof value, "%d", cm.hitLists().countHitLists());
    labelRow(page, row, "Channels found", value);
    snprintf(value, sizeof value, "%d / %d", cm.countRelayedChannels(), cm.countChannels());
    labelRow(page, row, "Total relays", value);
    snprintf(value, sizeof value, "%d", cm.countIdleChannels());
    labelRow(page, row, "Total IDLEs", value);
    snprintf(value, sizeof value, "%d", cm.countListenedChannels());
    labelRow(page, row, "Total listeners", value);
    snprintf(value, sizeof value, "%d / %d", table.countStreams(false), table.countStreams(true));
    labelRow(page, row, "Total streams", value);
    // Both counts are taken once and reused, so the three rows agree: 3 in and 5 out give a total
    // of 8, then 5 outgoing and 3 incoming.
    int32_t in = table.countConnected(Servent::typeIn), out = table.countConnected(Servent::typeOut);
    snprintf(value, sizeof value, "%d", in + out);
    labelRow(page, row, "Total connected", value);
    snprintf(value, sizeof value, "%d", out);
    labelRow(page, row, "Num outgoing", value);
    snprintf(value, sizeof value, "%d", in);
    labelRow(page, row, "Num incoming", value);

    // Ties each host type to the parameter its Clear link sends; a further cache row needs just
    // another entry.
    const struct {
        const char* label;
        int32_t type;
        const char* clearName;
    } caches[] = {{"Host cache (Servents)", hostServent, "hostcache"},
                  {"Host cache (Channels)", hostChannel, "channelcache"},
                  {"Host cache (Streams)", hostStream, "streamcache"}};
    for (const auto& c : caches) {
        // The value is a count followed by a link. The hostServent row, for example, points to
        // /admin?cmd=clear&hostcache=1.
        snprintf(value, sizeof value, "%d - <a href=\"/admin?cmd=clear&%s=1\">Clear</a>",
                 node.state.hostCache.countHostsOfType(c.type), c.clearName);
        labelRow(page, row, c.label, value);
    }
    labelRow(page, row, "XML stats", "<a href=\"/admin?cmd=viewxml\">View</a>");
    labelRow(page, row, "Network stats", "<a href=\"/admin?page=viewnet\">View</a>");
    page.closeElement();  // table
}

// A Kbit is 1024 bits here, so 12800 bytes per second become 100.0.
double kbits(double bytesPerSecond) { return bytesPerSecond * 8 / 1024; }

// The total is formed from the unrounded bytes, so it can differ from the sum of the cells shown:
// 0.14 in and 0.14 out read 0.1, 0.1 and 0.3.
void rateRow(HtmlWriter& page, int& row, const char* label, double inBytes, double outBytes)
{
    page.row(row++);
    cell(page, label);
    page.tag("td", "%.1f", kbits(inBytes));
    page.tag("td", "%.1f", kbits(outBytes));
    page.tag("td", "%.1f", kbits(inBytes + outBytes));
    page.closeElement();
}

void writeBandwidthBox(HtmlWriter& page, NodeContext& node)
{
    StatCounters& s = node.sys.stats();
    // Converting to double before rates are subtracted keeps a difference from wrapping when the
    // local rate is briefly above the total.
    auto rate = [&](int index) { return double(s.perSec(index)); };
    int row = 0;
    openTitledTable(page, "<b>Bandwidth</b>", 4);
    page.row(row++);
    for (const char* heading : {" ", "<b>In</b>", "<b>Out</b>", "<b>Total</b>"}) cell(page, heading);
    page.closeElement();
    rateRow(page, row, "Total (Kbit/s)", rate(StatCounters::bytesIn), rate(StatCounters::bytesOut));
    // Traffic with local hosts is taken off the total: 50000 bytes in, 10000 of them local, leave
    // 40000, shown as 312.5.
    rateRow(page, row, "Internet (Kbit/s)", rate(StatCounters::bytesIn) - rate(StatCounters::localBytesIn),
            rate(StatCounters::bytesOut) - rate(StatCounters::localBytesOut));
    rateRow(page, row, "Network (Kbit/s)", rate(StatCounters::packetBytesIn), rate(StatCounters::packetBytesOut));
    rateRow(page, row, "Channels (Kbit/s)", double(node.channels.totalInputRate()),
            double(node.servents.streamOutputRate(true)));
    // unsigned long long matches the %llu formats below, whatever type perSec returns.
    const unsigned long long packetsIn = s.perSec(StatCounters::packetsIn);
    const unsigned long long packetsOut = s.perSec(StatCounters::packetsOut);
    page.row(row++);
    cell(page, "Packets/sec");
    page.tag("td", "%llu", packetsIn);
    page.tag("td", "%llu", packetsOut);
    page.tag("td", "%llu", packetsIn + packetsOut);
    page.closeElement();
    page.closeElement();  // table
}

// Needs nothing from the node; the unnamed parameter is there so that the function fits the
// pointer type boxCell takes.
void writeUsefulLinkBox(HtmlWriter& page, NodeContext&)
{
    int row = 0;
    openTitledTable(page, "<b>Useful Link</b>", 1);
    for (const UsefulLink& l : usefulLinks) {
        char address[128];
        // The fixed part takes 24 characters, so an address of up to 103 fits; a longer one would
        // be cut and lead elsewhere.
        snprintf(address, sizeof address, "/admin?cmd=redirect&url=%s", l.address);
        page.row(row++);
        page.openElement("td");
        // Opens a new window, so the admin page stays where it is.
        page.link(address, l.text, true);
        page.closeElement();
        page.closeElement();
    }
    page.closeElement();  // table
}

// Each share is taken against all hits on its own, so the percentages need not add up to 100.
void writeHitStatsBox(HtmlWriter& page, NodeContext& node)
{
    HitList::Counts totals = node.channels.hitLists().totalCounts();
    int32_t hits = totals.hits, stable = totals.stable, busy = totals.busy, firewalled = totals.firewalled,
            listeners = totals.listeners;
    // With no hits the share is 0 rather than a division by zero. The product is formed in 64
    // bits, since 30000000 * 100 is beyond int32_t. The result is rounded down: 2 of 3 gives 66.
    auto share = [&](int32_t part) { return hits ? int32_t(int64_t(part) * 100 / hits) : 0; };

    int row = 0;
    openTitledTable(page, "<b>Network Hits Stats</b>", 3);
    page.row(row++);
    for (const char* heading : {" ", "<b>Num</b>", "<b>Per</b>"}) cell(page, heading);
    page.closeElement();
    page.row(row++);
    cell(page, "Total Relays");
    page.tag("td", "%d", hits);
    // The dash keeps the row at three cells. A share would say nothing here, as this is the number
    // the others are measured against.
    cell(page, "-");
    page.closeElement();
    const struct {
        const char* label;
        int32_t count;
    } parts[] = {{"Total Stable", stable}, {"Total Busy", busy}, {"Total FireWalled", firewalled}};
    for (const auto& p : parts) {
        page.row(row++);
        cell(page, p.label);
        page.tag("td", "%d", p.count);
        page.tag("td", "%d", share(p.count));
        page.closeElement();
    }
    page.row(row++);
    cell(page, "Total Listeners");
    page.tag("td", "%d", listeners);
    cell(page, "-");
    page.closeElement();
    page.closeElement();  // table
}

// The box must close every element it opens. One left open would take the closeElement meant for
// the td, and the rest of the page would nest wrongly.
void boxCell(HtmlWriter& page, NodeContext& node, void (*box)(HtmlWriter&, NodeContext&))
{
    page.openElement("td valign=\"top\" width=\"50%\"");
    box(page, node);
    page.closeElement();
}

}  // namespace

void writeIndexPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    // Left at its default of 0, and with no refreshURL, writeHead would write no refresh line.
    page.refresh = node.settings.refreshHTML;
    writePageStart(ctx, menuIndex);

    // An outer table lays the boxes out two by two; each box is a table of its own inside a
    // half-width cell.
    page.openElement("table width=\"95%\" align=\"center\"");
    page.openElement("tr");
    boxCell(page, node, writeInformationBox);
    boxCell(page, node, writeBandwidthBox);
    page.closeElement();
    page.openElement("tr");
    boxCell(page, node, writeUsefulLinkBox);
    boxCell(page, node, writeHitStatsBox);
    page.closeElement();
    page.closeElement();  // table

    writePageEnd(ctx);
}
