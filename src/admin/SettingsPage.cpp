// The settings form, as a grid of boxes on the full page and as one column on
// the compact page. The rows of settings come from the settings table (field,
// label, widget, position); the filter rows, the listeners' allow masks and
// the two rows that are not settings are written here.

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"
#include "channel/ChannelManager.h"
#include "formats/TextEncoding.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/SettingsTable.h"
#include "core/TextUtil.h"
#include "settings/SettingCheck.h"
#include "formats/QueryArgs.h"

namespace {

// The leading space lets this follow the closing quote of value directly in the format strings;
// when off, the empty text leaves the tag as it is.
constexpr const char* checkedAttr = " checked=\"1\"";

const char* checkedIf(bool on) { return on ? checkedAttr : ""; }

// A box: a full-width table under its bold title; closeBox ends it.
void openBox(HtmlWriter& page, const char* title, int columns = 2)
{
    // Besides the title the buffer holds the 7 characters of the bold tags and a terminator, so a
    // title may have at most 120 bytes. A longer one would be cut and lose its closing tag.
    char bold[128];
    std::snprintf(bold, sizeof bold, "<b>%s</b>", title);
    openTitledTable(page, bold, columns);
}

// Ends the innermost open element, so each row and cell of the box must be closed before this
// call.
void closeBox(HtmlWriter& page) { page.closeElement(); }

// A text field showing value (an outside text, escaped here); size 0 leaves the
// browser's width.
void textRow(HtmlWriter& page, int& row, const char* label, const char* name, int size, const char* value,
             const char* type = "text")
{
    // The counter belongs to the caller and advances here, so successive rows of one box are
    // numbered 0, 1, 2 and so on, whichever helper writes them.
    page.row(row++);
    cell(page, label);
    page.openElement("td");
    // The value stands between quotes in the tag, where a quote of its own would end the
    // attribute. The escaped text is kept in a local because the calls below read it by pointer.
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
    // The longest value, -2147483648, takes 11 characters and a terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    textRow(page, row, label, name, size, text);
}

// Radio buttons, one per choice; the current one is checked.
void radioRow(HtmlWriter& page, int& row, const char* label, const char* name, std::span<const SettingChoice> choices,
              const SettingChoice* current)
{
    page.row(row++);
    cell(page, label);
    page.openElement("td");
    for (const SettingChoice& choice : choices) {
        // The current choice is recognised by its address, not by its value, so current must point
        // into the same array that choices spans. A null current leaves all the buttons unchecked.
        page.writeFormattedElement("input name=\"%s\" type=\"radio\" value=\"%s\"%s", name, choice.formValue,
                                   checkedIf(&choice == current));
        page.text(choice.label);
    }
    page.closeElement();
    page.closeElement();
}

// A drop-down list; only a choice equal to the value is marked.
void selectRow(HtmlWriter& page, int& row, const char* label, const char* name, std::span<const SettingChoice> choices,
               int32_t value)
{
    page.row(row++);
    cell(page, label);
    page.openElement("td");
    page.openFormattedElement("select name=\"%s\"", name);
    for (const SettingChoice& choice : choices) {
        // When the value equals none of the choices no option is marked, and the browser then
        // shows its own default, normally the first one.
        page.openFormattedElement("option value=\"%d\"%s", int(choice.value),
                                  choice.value == value ? " selected=\"1\"" : "");
        page.text(choice.label);
        page.closeElement();
    }
    page.closeElement();  // select
    page.closeElement();  // td
    page.closeElement();  // tr
}

void checkBox(HtmlWriter& page, const char* name, bool on)
{
    // Writes the cell only: the caller opens and closes the row, which lets the filter and
    // security boxes put several check boxes in one row. A browser sends name=1 for a ticked box
    // and nothing at all for a clear one, so a cleared box shows up in the request only by its
    // absence.
    page.openElement("td");
    page.writeFormattedElement("input name=\"%s\" type=\"checkbox\" value=\"1\"%s", name, checkedIf(on));
    page.closeElement();
}

void checkRow(HtmlWriter& page, int& row, const char* label, const char* name, bool on)
{
    page.row(row++);
    cell(page, label);
    checkBox(page, name, on);
    page.closeElement();
}

// The table's labels in Shift_JIS, converted once on the first page like the
// page's other fixed texts; the UTF-8 text itself when it cannot be converted.
const char* rowLabel(const Setting& s)
{
    // A static local is initialised once, even when two threads write their first page together,
    // and the vector is not changed afterwards, so the pointers handed out below stay good.
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> converted;
        for (const Setting& entry : settingsTable()) {
            // A setting without a label still gets an entry, an empty one. Skipping it would shift
            // all later labels away from their settings, since the lookup goes by position.
            const char* utf8 = entry.row.label ? entry.row.label : "";
            std::unique_ptr<char[]> local = toLocalCharset(utf8);
            converted.emplace_back(local ? local.get() : utf8);
        }
        return converted;
    }();
    // The distance from the start of the table is the index: for its fourth entry the difference
    // is 3, which picks labels[3]. So s must be a reference into settingsTable() itself; a copy of
    // an entry would give a meaningless index.
    return labels[size_t(&s - settingsTable().data())].c_str();
}

// Turns one table entry into one row: the widget picks the helper, and formField becomes the name
// under which the browser sends the value back.
void writeSettingRow(HtmlWriter& page, int& row, const Setting& s, const SettingsObjects& objects)
{
    const char* label = rowLabel(s);
    switch (s.row.widget) {
    case PageWidget::text:
        // Numbers are formatted from settingNumber, other kinds from settingText. The temporary
        // that settingText returns lives until the whole call ends, long enough for textRow to
        // escape it.
        if (s.kind == SettingKind::number)
            numberRow(page, row, label, s.formField, s.row.size, settingNumber(s, objects));
        else
            textRow(page, row, label, s.formField, s.row.size, settingText(s, objects).text());
        break;
    case PageWidget::password:
        textRow(page, row, label, s.formField, s.row.size, "", "password");  // never sent back
        break;
    case PageWidget::radio:
        // currentChoice must give an element of s.choices itself, because radioRow compares
        // addresses.
        radioRow(page, row, label, s.formField, s.choices, currentChoice(s, objects));
        break;
    case PageWidget::select:
        selectRow(page, row, label, s.formField, s.choices, settingNumber(s, objects));
        break;
    case PageWidget::checkBox:
        checkRow(page, row, label, s.formField, settingNumber(s, objects) != 0);
        break;
    }
}

// A row the page writes itself at a position the table leaves free.
using OwnRow = void (*)(HtmlWriter& page, int& row, NodeContext& node, int order);

// A box of settings: its title, then its rows in their order.
void writeSettingsBox(HtmlWriter& page, NodeContext& node, const char* title, SettingsBox box, OwnRow own = nullptr)
{
    // Bundles pointers to the node's own settings and channels, from which the helpers read each
    // current value.
    const SettingsObjects objects{&node.settings, &node.channels};
    // Finds the highest position used in this box. With no setting in the box it stays -1, the
    // loop below does not run and own is not called.
    int last = -1;
    for (const Setting& s : settingsTable())
        if (s.row.box == box && s.row.order > last) last = s.row.order;

    int row = 0;
    openBox(page, title);
    // Positions are walked rather than the table, so rows come out by their order and not by their
    // place in the table. With settings at 0, 1 and 3, last is 3 and position 2 is offered to own.
    // A row of the page's own must therefore lie below the last setting of its box, or it is not
    // asked for.
    for (int order = 0; order <= last; ++order) {
        // A position that neither side fills writes nothing and leaves row alone, so row numbers
        // stay consecutive although order may have gaps.
        if (const Setting* s = settingAtRow(box, order))
            writeSettingRow(page, row, *s, objects);
        else if (own)
            own(page, row, node, order);
    }
    closeBox(page);
}

const char* firewallText(int32_t state)
{
    // The state arrives as a plain integer, so a value other than the two named ones falls to the
    // default.
    switch (state) {
    case NodeSettings::firewallOff: return "Normal";
    case NodeSettings::firewallOn: return "Firewalled";
    default: return "Unknown";
    }
}

void writeServerBox(HtmlWriter& page, NodeContext& node)
{
    // The lambda captures nothing, which is what lets it convert to the OwnRow function pointer;
    // the node reaches it as a parameter instead.
    writeSettingsBox(page, node, pageText(PageText::boxServer), SettingsBox::server,
                     [](HtmlWriter& page, int& row, NodeContext& node, int order) {
                         // Called for each free position up to the box's last setting, so it must
                         // ignore all but its own.
                         if (order != firewallStateRow) return;
                         labelRow(page, row, pageText(PageText::serverType),
                                  firewallText(node.state.firewallState));
                     });
}

void writeClientBox(HtmlWriter& page, NodeContext& node)
{
    // The table is already closed when this returns, so the hint that follows stands below the box
    // instead of inside it.
    writeSettingsBox(page, node, pageText(PageText::boxClient), SettingsBox::client);
    // The bootstrap host starts empty, so the page says what it is for.
    page.tag("small", "%s",
             "Lookup Host: to join a network, a node of it as host:port (port 7144 when left out). "
             "Left empty, this node contacts nobody by itself and starts a network of its own: "
             "other nodes join it by naming this node's address as their Lookup Host.");
}

void writeNetworkBox(HtmlWriter& page, NodeContext& node)
{
    writeSettingsBox(page, node, pageText(PageText::boxNetwork), SettingsBox::network);
}

void writeRelayBox(HtmlWriter& page, NodeContext& node)
{
    writeSettingsBox(page, node, pageText(PageText::boxRelay), SettingsBox::relay);
}

// One filter's fields are tied together by the index in their names: index 2 gives filt_ip2,
// filt_nw2, filt_di2, filt_pr2 and filt_bn2. Changing a prefix here means changing whatever reads
// the submitted form.
void writeFilterRow(HtmlWriter& page, int index, const char* mask, uint32_t flags)
{
    page.row(index);
    page.openElement("td");
    page.writeFormattedElement("input name=\"filt_ip%d\" type=\"text\" value=\"%s\"", index, mask);
    page.closeElement();
    // The order here is the order of the columns and must match the header row in writeFilterBox:
    // Network, Direct, Private, Ban.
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
    // All rows are written from this one local copy, so the count and the slots belong to the same
    // state of the list.
    const AddressFilterList filters = node.settings.filters.snapshot();
    openBox(page, pageText(PageText::boxFilter), 5);
    headerRow(page, {"<b>IP Mask</b>", "<b>Network</b>", "<b>Direct</b>", "<b>Private</b>", "<b>Ban</b>"});

    // The blank row takes index count, so count is held between 0 and slotCount - 1. That keeps
    // the loop inside the slots and makes slotCount - 1 the highest index a field name can carry.
    int32_t count = filters.count;
    if (count < 0) count = 0;
    if (count > AddressFilterTable::slotCount - 1) count = AddressFilterTable::slotCount - 1;
    for (int32_t i = 0; i < count; ++i) {
        const AddressFilter& filter = filters.slots[size_t(i)];
        char text[AddressFilter::textCapacity];
        filter.toText(text, sizeof text);
        writeFilterRow(page, i, text, filter.flags);
    }
    // One empty row, for a new filter.
    writeFilterRow(page, count, "", 0);
    closeBox(page);
}

void writeSecurityBox(HtmlWriter& page, NodeContext& node)
{
    // The port and both masks are read once, so the heading and the rows below describe the same
    // values. The first mask belongs to the port itself, the second to the port after it.
    NodeSettings& sm = node.settings;
    uint16_t port = sm.serverPort;
    uint32_t allow1 = sm.allowServer1, allow2 = sm.allowServer2;
    int row = 0;
    openBox(page, pageText(PageText::boxSecurity), 3);
    page.row(row++);
    cell(page, "<b>Allow on port:</b>");
    page.tag("td", "<b>%d</b>", int(port));
    // With serverPort 7144 the two columns are headed 7144 and 7145.
    page.tag("td", "<b>%d</b>", int(port) + 1);
    page.closeElement();
    // Each right is one bit, tested in both masks. The field gets the listener's number as a
    // suffix, so allowHTML becomes allowHTML1 in the first column and allowHTML2 in the second.
    const struct {
        const char* label;
        const char* field;
        uint32_t bit;
    } rows[] = {{"HTML", "allowHTML", NodeSettings::allowHTML},
                {"Broadcasting", "allowBroadcast", NodeSettings::allowBroadcast},
                {"Servents", "allowServent", NodeSettings::allowServent},
                {"Data", "allowData", NodeSettings::allowData}};
    for (const auto& r : rows) {
        page.row(row++);
        cell(page, r.label);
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
    writeSettingsBox(page, node, pageText(PageText::boxAuthentication), SettingsBox::authentication);
}

void writeLogBox(HtmlWriter& page, NodeContext& node)
{
    writeSettingsBox(page, node, pageText(PageText::boxLog), SettingsBox::log);
}

void writeProxyBox(HtmlWriter& page, NodeContext& node)
{
    // The title goes between the proxy's settings at the position the table leaves free. It does
    // not touch the row counter, so the numbering carries on from the setting before it.
    writeSettingsBox(page, node, "Proxy", SettingsBox::proxy, [](HtmlWriter& page, int&, NodeContext&, int order) {
        if (order != proxyLoginTitleRow) return;
        titleRow(page, "<b>Authentication</b><br><font size=\"1\">(only for HTTP/1.1 and SOCKS5)</font>", 2);
    });
}

void writeRootModeBox(HtmlWriter& page, NodeContext& node)
{
    writeSettingsBox(page, node, "Root Mode", SettingsBox::rootMode);
}

using BoxWriter = void (*)(HtmlWriter&, NodeContext&);

// Leaves the cell open for the box written next; writeGridRow closes it.
void openGridCell(HtmlWriter& page) { page.openElement("td valign=\"top\" width=\"50%\""); }

// Places two boxes side by side. A null right still gets its cell, filled with a non-breaking
// space, so the row keeps two cells of equal width.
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

// What the last apply did not do: the values it refused (by their fields, as
// the redirect names them) and a save that failed, with the node's own reason.
void writeApplyNotices(AdminContext& ctx)
{
    HtmlWriter& page = ctx.page;
    // The returned pointer leads into the query itself, so the value is not terminated where it
    // ends; it runs to the next ampersand or the end of the query.
    if (const char* at = getQueryArg(ctx.query, "refused=")) {
        const char* const end = at + std::strcspn(at, "&");
        for (const char* name = at; name < end;) {
            // The search for a comma can run past the value, hence the minimum. For
            // refused=maxBitrate,serverPort&saved=no the first name has length 10; for the second
            // the search counts 19 characters, to the end of the query, and is cut to 10.
            const size_t length = std::min(size_t(end - name), std::strcspn(name, ","));
            char field[64];
            copyCut(field, sizeof field, name, length);
            // Steps over the name and its comma before any continue, since an unknown name would
            // otherwise be looked at forever. After the last name this lands beyond end, which
            // stops the loop.
            name += length + 1;
            const Setting* s = settingForFormField(field);
            // Names without a setting are dropped, and the notice prints only the label or key
            // from the table, so no text from the query reaches the page here.
            if (!s) continue;
            char valid[96];
            describeValidValues(*s, valid, sizeof valid);
            page.tag("p align=\"center\"", "<b>%s: the value sent was not taken; it must be %s.</b>",
                     s->row.label ? rowLabel(*s) : s->key, valid);
        }
    }
    if (std::strstr(ctx.query, "saved=no")) {
        // The node's own words (a step and the system's reason), kept plain.
        char shown[FixedString::capacity + 1];
        copyText(shown, ctx.node.state.saveFailure.get().text());
        // Markup and control characters are replaced in place. The cast matters where char is
        // signed: bytes from 0x80 up would count as negative, thus below 0x20, and text outside
        // ASCII would turn into question marks.
        for (char* p = shown; *p; ++p)
            if (std::strchr("<>&\"", *p) || static_cast<unsigned char>(*p) < 0x20) *p = '?';
        page.tag("p align=\"center\"", "<b>Unable to save the settings (%s): they apply until the node ends.</b>",
                 shown[0] ? shown : "see the log");
    }
}

}  // namespace

// Writes the notices above the form, then the boxes two to a row inside one form. Because the form
// uses get and carries a hidden cmd of apply, saving sends all its fields to /admin in the query
// string.
void writeSettingsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuSettings);
    writeApplyNotices(ctx);

    page.openElement("form method=\"get\" action=\"/admin\"");
    page.openElement("table width=\"95%\" align=\"center\"");
    writeGridRow(page, node, writeServerBox, writeClientBox);
    writeGridRow(page, node, writeNetworkBox, writeRelayBox);
    writeGridRow(page, node, writeFilterBox, writeSecurityBox);
    writeGridRow(page, node, writeAuthenticationBox, writeLogBox);
    writeGridRow(page, node, writeProxyBox, nullptr);
    // Only a root node gets this box, across both columns; on other nodes its fields are absent
    // from the submitted form.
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

// Uses the same box writers as the full page, so the field names and the apply command are
// identical. The grid, the Proxy box and the apply notices are left to the full page.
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
