// The connection slots in use, one row each, in slot order.

#include <cstdio>
#include <cstring>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "core/SystemServices.h"
#include "settings/ServentManager.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"

namespace {

void cell(HtmlWriter& page, const char* text)
{
    page.openElement("td", text);
    page.closeElement();
}

// What a row shows of one slot, read field by field while its thread runs on.
struct ServentView {
    void read(const Servent& s)
    {
        type = s.type;
        status = s.status;
        statusSince = s.statusSince;
        remote = s.remoteHost();
        priority = s.priority;
        networkID = s.networkID;
        sendPos = s.sendPos;
        seenCount = s.seenPacketIds.countActive();
        seenOldest = s.seenPacketIds.oldestTime();
        std::memcpy(agent, s.agent, sizeof agent);
        agent[sizeof agent - 1] = 0;
        // The socket's own end is cleared with it, so an address means a connection.
        connected = remote.isSet();
        bytesPerSecond = s.socketOutputRate();
    }

    int32_t type = Servent::typeNone;
    int32_t status = Servent::statusNone;
    uint32_t statusSince = 0;
    HostAddr remote;
    bool priority = false;
    UniqueId networkID;
    int32_t sendPos = 0;
    int32_t seenCount = 0;
    uint32_t seenOldest = 0;
    char agent[Servent::agentCapacity] = {};
    bool connected = false;
    uint32_t bytesPerSecond = 0;
    // The slot keeps no packet counts or output queues yet, so peers show none.
    uint32_t packetsIn = 0, packetsOut = 0;
    int32_t normalQueued = 0, priorityQueued = 0;
    bool flowControl = false;
};

void packetCell(HtmlWriter& page, uint32_t count, uint32_t seconds)
{
    page.tag("td", "%u (%.1f)", count, double(count) / seconds);
}

void writeRow(HtmlWriter& page, int32_t index, const ServentView& s, uint32_t now)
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
    uint32_t seconds = s.statusSince && now > s.statusSince ? now - s.statusSince : 0;
    page.tag("td", "%u%c", seconds, 's');

    page.openElement("td");
    char host[32];
    s.remote.toText(host, sizeof host);
    page.text(host);
    if (s.priority) page.text("*");
    if (s.networkID.isNonZero()) {
        char id[UniqueId::textCapacity];
        s.networkID.toText(id, sizeof id);
        page.text("<br>(");
        page.text(id);
        page.text(")");
    }
    page.closeElement();

    if (s.type == Servent::typeStream) {
        cell(page, "-");
        page.tag("td", "%d", s.sendPos);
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
    page.refresh = node.settings.refreshHTML;
    writePageStart(ctx, menuConnections);

    page.openElement("table width=\"95%\" align=\"center\"");
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    for (const char* heading :
         {"", "<b>Type</b>", "<b>Status</b>", "<b>Time</b>", "<b>IP:Port (net)</b>", "<b>In (pack/s)</b>",
          "<b>Out (pack/s)</b>", "<b>Queue<br>(nrm/pri)</b>", "<b>Route</b>", "<b>Agent</b>", "<b>Kbits/s</b>"})
        cell(page, heading);
    page.closeElement();

    ServentTable& table = node.servents;
    uint32_t now = node.sys.getTime();
    ServentView view;
    for (int32_t i = 0; i < ServentTable::slotCount; ++i) {
        const Servent& s = table.slot(i);
        if (s.type == Servent::typeNone) continue;
        view.read(s);
        if (view.type == Servent::typeNone) continue;  // freed meanwhile
        writeRow(page, i, view, now);
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}
