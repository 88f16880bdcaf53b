// The settings form, as a grid of boxes on the full page and as one column on
// the compact page. Its field names are those the apply command reads.

#include <array>
#include <cstdio>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "channel/ChannelManager.h"
#include "settings/ServentManager.h"

namespace {

constexpr const char* checkedAttr = " checked=\"1\"";

const char* checkedIf(bool on) { return on ? checkedAttr : ""; }

void openBox(HtmlWriter& page, const char* title, int columns = 2)
{
    page.openElement("table width=\"100%\"");
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    page.openFormattedElement("td colspan=\"%d\"", columns);
    page.text("<b>");
    page.text(title);
    page.text("</b>");
    page.closeElement();
    page.closeElement();
}

void closeBox(HtmlWriter& page) { page.closeElement(); }

void labelCell(HtmlWriter& page, const char* label)
{
    page.openElement("td", label);
    page.closeElement();
}

// A text field showing value (an outside text, escaped here); size 0 leaves the
// browser's width.
void textRow(HtmlWriter& page, int& row, const char* label, const char* name, int size, const char* value,
             const char* type = "text")
{
    page.row(row++);
    labelCell(page, label);
    page.openElement("td");
    HtmlText shown(value);
    if (size > 0)
        page.writeFormattedElement("input name=\"%s\" size=\"%d\" type=\"%s\" value=\"%s\"", name, size, type,
                                   shown.text());
    else
        page.writeFormattedElement("input name=\"%s\" type=\"%s\" value=\"%s\"", name, type, shown.text());
    page.closeElement();
    page.closeElement();
}

void numberRow(HtmlWriter& page, int& row, const char* label, const char* name, int size, int32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    textRow(page, row, label, name, size, text);
}

struct Choice {
    const char* value;
    const char* label;
};

void radioRow(HtmlWriter& page, int& row, const char* label, const char* name, Choice first, Choice second,
              int checkedIndex)
{
    page.row(row++);
    labelCell(page, label);
    page.openElement("td");
    const Choice choices[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        page.writeFormattedElement("input name=\"%s\" type=\"radio\" value=\"%s\"%s", name, choices[i].value,
                                   checkedIf(i == checkedIndex));
        page.text(choices[i].label);
    }
    page.closeElement();
    page.closeElement();
}

void checkBox(HtmlWriter& page, const char* name, bool on)
{
    page.openElement("td");
    page.writeFormattedElement("input name=\"%s\" type=\"checkbox\" value=\"1\"%s", name, checkedIf(on));
    page.closeElement();
}

void checkRow(HtmlWriter& page, int& row, const char* label, const char* name, bool on)
{
    page.row(row++);
    labelCell(page, label);
    checkBox(page, name, on);
    page.closeElement();
}

const char* firewallText(int32_t state)
{
    switch (state) {
    case ServentManager::firewallOff: return "Normal";
    case ServentManager::firewallOn: return "Firewalled";
    default: return "Unknown";
    }
}

void writeServerBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    ChannelManager& cm = node.channels;
    int row = 0;
    openBox(page, pageText(PageText::boxServer));
    textRow(page, row, pageText(PageText::password), "passnew", 10, "", "password");
    textRow(page, row, pageText(PageText::djMessage), "djmsg", 0, cm.broadcastMsg.text());
    page.row(row++);
    labelCell(page, pageText(PageText::serverType));
    labelCell(page, firewallText(sm.firewallState));
    page.closeElement();
    numberRow(page, row, pageText(PageText::port), "port", 0, sm.serverPort);
    numberRow(page, row, "ICY MetaInterval", "icymeta", 5, cm.icyMetaInterval);
    radioRow(page, row, "Mode", "root", {"0", "<i>Normal</i>"}, {"1", "<i>Root</i>"}, sm.isRoot ? 1 : 0);
    closeBox(page);
}

void writeClientBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    int row = 0;
    openBox(page, pageText(PageText::boxClient));
    radioRow(page, row, pageText(PageText::autoConnect), "clientactive", {"1", "On"}, {"0", "Off"},
             sm.autoConnect ? 0 : 1);
    textRow(page, row, "Lookup Host", "lookup", 0, sm.lookupHost);
    numberRow(page, row, "Dead Hit Age (sec)", "deadhitage", 5, node.channels.deadHitAge);
    numberRow(page, row, pageText(PageText::htmlRefresh), "refresh", 5, sm.refreshHTML);
    radioRow(page, row, "IDLE Clear", "idlekill", {"1", "Yes"}, {"0", "No"}, sm.autoIDLEkill ? 0 : 1);
    numberRow(page, row, "Relay Mode Type", "relaymode", 5, sm.autoRelayKeep);
    closeBox(page);
}

void writeNetworkBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    int row = 0;
    openBox(page, pageText(PageText::boxNetwork));
    numberRow(page, row, pageText(PageText::maxOutgoing), "maxout", 5, sm.maxOutgoing);
    numberRow(page, row, pageText(PageText::maxIncoming), "maxin", 5, sm.maxIncoming);
    numberRow(page, row, pageText(PageText::maxTryout), "maxtry", 5, sm.maxTryout);
    numberRow(page, row, pageText(PageText::minConnected), "minconn", 5, sm.minConnected);
    numberRow(page, row, "Max. Bandwidth/Conn. (bits/s)", "servbw", 8, sm.serventBandwidth);
    closeBox(page);
}

void writeRelayBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    int row = 0;
    openBox(page, pageText(PageText::boxRelay));
    numberRow(page, row, pageText(PageText::maxStreams), "maxstream", 5, sm.maxStreams);
    numberRow(page, row, pageText(PageText::maxPerChannel), "maxlisten", 5, node.channels.maxStreamsPerChannel);
    numberRow(page, row, pageText(PageText::maxUpload), "maxup", 5, sm.maxBitrate);
    numberRow(page, row, "Preview Time (sec)", "max_pr_time", 5, sm.maxPreviewTime);
    numberRow(page, row, "Preview Wait (sec)", "max_pr_wait", 5, sm.maxPreviewWait);
    closeBox(page);
}

void writeFilterRow(HtmlWriter& page, int index, const char* mask, uint32_t flags)
{
    page.row(index);
    page.openElement("td");
    page.writeFormattedElement("input name=\"filt_ip%d\" type=\"text\" value=\"%s\"", index, mask);
    page.closeElement();
    const struct {
        const char* prefix;
        uint32_t bit;
    } boxes[] = {{"filt_nw", AddressFilter::flagNetwork},
                 {"filt_di", AddressFilter::flagDirect},
                 {"filt_pr", AddressFilter::flagPrivate},
                 {"filt_bn", AddressFilter::flagBan}};
    for (const auto& box : boxes) {
        char name[32];
        snprintf(name, sizeof name, "%s%d", box.prefix, index);
        checkBox(page, name, (flags & box.bit) != 0);
    }
    page.closeElement();
}

void writeFilterBox(HtmlWriter& page, NodeContext& node)
{
    const AddressFilterTable& filters = node.settings.filters;
    openBox(page, pageText(PageText::boxFilter), 5);
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    for (const char* heading : {"<b>IP Mask</b>", "<b>Network</b>", "<b>Direct</b>", "<b>Private</b>", "<b>Ban</b>"})
        labelCell(page, heading);
    page.closeElement();

    int32_t count = filters.count();
    if (count < 0) count = 0;
    if (count > AddressFilterTable::slotCount - 1) count = AddressFilterTable::slotCount - 1;
    for (int32_t i = 0; i < count; ++i) {
        const AddressFilter& filter = filters.filters[size_t(i)];
        HostAddr mask = filter.mask();
        char text[16];
        mask.ipText(text, sizeof text);
        writeFilterRow(page, i, text, filter.flags.load(std::memory_order_relaxed));
    }
    // One empty row, for a new filter.
    writeFilterRow(page, count, "", 0);
    closeBox(page);
}

void writeSecurityBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    uint16_t port = sm.serverPort;
    uint32_t allow1 = sm.allowServer1, allow2 = sm.allowServer2;
    int row = 0;
    openBox(page, pageText(PageText::boxSecurity), 3);
    page.row(row++);
    labelCell(page, "<b>Allow on port:</b>");
    page.tag("td", "<b>%d</b>", int(port));
    page.tag("td", "<b>%d</b>", int(port) + 1);
    page.closeElement();
    const struct {
        const char* label;
        const char* field;
        uint32_t bit;
    } rows[] = {{"HTML", "allowHTML", ServentManager::allowHTML},
                {"Broadcasting", "allowBroadcast", ServentManager::allowBroadcast},
                {"Servents", "allowServent", ServentManager::allowServent},
                {"Data", "allowData", ServentManager::allowData}};
    for (const auto& r : rows) {
        page.row(row++);
        labelCell(page, r.label);
        char name[32];
        snprintf(name, sizeof name, "%s1", r.field);
        checkBox(page, name, (allow1 & r.bit) != 0);
        snprintf(name, sizeof name, "%s2", r.field);
        checkBox(page, name, (allow2 & r.bit) != 0);
        page.closeElement();
    }
    closeBox(page);
}

void writeAuthenticationBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    int row = 0;
    openBox(page, pageText(PageText::boxAuthentication));
    radioRow(page, row, "HTML Authentication", "auth", {"cookie", "Cookies<br>"}, {"http", "Basic HTTP"},
             sm.authType == ServentManager::authHttpBasic ? 1 : 0);
    radioRow(page, row, "Cookies Expire", "expire", {"session", "End of session<br>"}, {"never", "Never"},
             sm.cookieList.persistent ? 1 : 0);
    closeBox(page);
}

void writeLogBox(HtmlWriter& page, NodeContext& node)
{
    uint32_t mask = node.settings.logMask();
    int row = 0;
    openBox(page, pageText(PageText::boxLog));
    checkRow(page, row, "Debug", "logDebug", (mask & LogSwitches::debugBit) != 0);
    checkRow(page, row, "Errors", "logErrors", (mask & LogSwitches::errorsBit) != 0);
    checkRow(page, row, "Network", "logNetwork", (mask & LogSwitches::networkBit) != 0);
    checkRow(page, row, "Channels", "logChannel", (mask & LogSwitches::channelBit) != 0);
    closeBox(page);
}

void writeProxyBox(HtmlWriter& page, NodeContext& node)
{
    ServentManager& sm = node.settings;
    int row = 0;
    openBox(page, "Proxy");
    page.row(row++);
    labelCell(page, "Proxy Type");
    page.openElement("td");
    page.openElement("select name=\"proxytype\"");
    static constexpr std::array<const char*, 5> typeLabels = {"No Proxy", "HTTP/1.1", "SOCKS4", "SOCKS4a", "SOCKS5"};
    int32_t current = sm.proxyType;
    for (size_t i = 0; i < typeLabels.size(); ++i) {
        page.openFormattedElement("option value=\"%d\"%s", int(i), int32_t(i) == current ? " selected=\"1\"" : "");
        page.text(typeLabels[i]);
        page.closeElement();
    }
    page.closeElement();  // select
    page.closeElement();  // td
    page.closeElement();  // tr
    textRow(page, row, "Proxy Host", "proxyhost", 0, sm.proxyHost);
    numberRow(page, row, "Proxy Port", "proxyport", 5, sm.proxyPort);
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    page.openElement("td colspan=\"2\"",
                     "<b>Authentication</b><br><font size=\"1\">(only for HTTP/1.1 and SOCKS5)</font>");
    page.closeElement();
    page.closeElement();
    checkRow(page, row, "Active Authentication?", "proxyauthenticate", sm.proxyAuthenticate);
    textRow(page, row, "Login", "proxylogin", 0, sm.proxyLogin);
    textRow(page, row, "Password", "proxypass", 0, "", "password");
    closeBox(page);
}

void writeRootModeBox(HtmlWriter& page, NodeContext& node)
{
    int row = 0;
    openBox(page, "Root Mode");
    textRow(page, row, "Message", "pcmsg", 50, node.settings.rootMsg.text());
    closeBox(page);
}

using BoxWriter = void (*)(HtmlWriter&, NodeContext&);

void openGridCell(HtmlWriter& page) { page.openElement("td valign=\"top\" width=\"50%\""); }

void writeGridRow(HtmlWriter& page, NodeContext& node, BoxWriter left, BoxWriter right)
{
    page.openElement("tr");
    openGridCell(page);
    left(page, node);
    page.closeElement();
    openGridCell(page);
    if (right)
        right(page, node);
    else
        page.text("&nbsp;");
    page.closeElement();
    page.closeElement();
}

}  // namespace

void writeSettingsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuSettings);

    page.openElement("form method=\"get\" action=\"/admin\"");
    page.openElement("table width=\"95%\" align=\"center\"");
    writeGridRow(page, node, writeServerBox, writeClientBox);
    writeGridRow(page, node, writeNetworkBox, writeRelayBox);
    writeGridRow(page, node, writeFilterBox, writeSecurityBox);
    writeGridRow(page, node, writeAuthenticationBox, writeLogBox);
    writeGridRow(page, node, writeProxyBox, nullptr);
    if (node.settings.isRoot) {
        page.openElement("tr");
        page.openElement("td valign=\"top\" colspan=\"2\"");
        writeRootModeBox(page, node);
        page.closeElement();
        page.closeElement();
    }
    page.openElement("tr");
    page.openElement("td colspan=\"2\" align=\"center\"");
    page.writeFormattedElement("input name=\"submit\" type=\"submit\" value=\"%s\"", pageText(PageText::saveSettings));
    writeHiddenField(page, "cmd", "apply");
    page.closeElement();
    page.closeElement();
    page.closeElement();  // table
    page.closeElement();  // form

    writePageEnd(ctx);
}

void writeCompactSettingsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageHeader(ctx.out, page);

    page.openElement("form method=\"get\" action=\"/admin\"");
    page.tag("input name=\"submit\" type=\"submit\" value=\"Save Settings\"");
    writeHiddenField(page, "cmd", "apply");
    for (BoxWriter box : {writeServerBox, writeClientBox, writeNetworkBox, writeRelayBox, writeFilterBox,
                          writeSecurityBox, writeAuthenticationBox, writeLogBox})
        box(page, node);
    if (node.settings.isRoot) writeRootModeBox(page, node);
    page.closeElement();  // form

    writePageEnd(ctx);
}
