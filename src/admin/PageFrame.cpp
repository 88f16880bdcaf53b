// The frame every full admin page shares: the head, the title line, the update
// notice and root message, the menu bar, and the footer.

#include <array>
#include <cstdio>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "core/Version.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Where the footer sends the browser; a deployment puts its own project page here.
constexpr const char* projectPageLink = "/admin?cmd=redirect&url=www.velmoray.example";
constexpr const char* projectPageText = "Velmoray project page";

// An entry of the menu bar. The number is compared with the menu a page passes to writePageStart,
// and the label is a key that pageText turns into words when the bar is written.
struct MenuItem {
    int32_t number;
    const char* address;
    PageText label;
};

// In the order of the menu bar.
constexpr std::array<MenuItem, 8> menuItems = {{
    {menuIndex, "/admin?page=index", PageText::menuIndex},
    {menuChannels, "/admin?page=chans", PageText::menuChannels},
    {menuMyChannels, "/admin?page=mychans", PageText::menuMyChannels},
    {menuBroadcast, "/admin?page=broadcast", PageText::menuBroadcast},
    {menuConnections, "/admin?page=connections", PageText::menuConnections},
    {menuSettings, "/admin?page=settings", PageText::menuSettings},
    {menuLog, "/admin?page=viewlog", PageText::menuLog},
    {menuLogout, "/admin?page=logout", PageText::menuLogout},
}};

// Writes the bar as a one-row table with the current page's entry in bold. A menu number that
// matches no entry still gives the full bar, with nothing in bold.
void writeMenuBar(HtmlWriter& page, int32_t menu)
{
    page.openElement("table width=\"100%\"");
    page.openElement("tr bgcolor=\"#CCCCCC\"");
    // A hidden menu keeps the grey bar but puts one empty cell in it.
    if (menu == menuHidden) {
        page.tag("td");
    } else {
        for (const MenuItem& item : menuItems) {
            page.openElement("td align=\"center\"");
            // The bold tags take 7 of the 127 usable characters, so a label may have up to 120
            // bytes before its closing tag is cut off.
            char label[128];
            if (item.number == menu)
                snprintf(label, sizeof label, "<b>%s</b>", pageText(item.label));
            else
                snprintf(label, sizeof label, "%s", pageText(item.label));
            page.link(item.address, label);
            page.closeElement();
        }
    }
    page.closeElement();  // tr
    page.closeElement();  // table
}

}  // namespace

// Writes everything above a page's own content and leaves the document's outer elements open. The
// page must close whatever it opens itself and then call writePageEnd. Refresh settings on the
// writer have to be in place before this call.
void writePageStart(AdminContext& ctx, int32_t menu)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    NodeSettings& manager = node.settings;
    writePageHeader(ctx.out, page);

    page.openElementWithText("div align=\"center\"", "<font size=\"+3\">Velmoray-jp</font> v%s", velmorayVersion);
    page.closeElement();

    // The notice appears only while an update address is set. The link goes to the upgrade command
    // and does not show that address.
    if (!node.state.updateURL.isEmpty()) {
        page.openElement("font color=\"#FF0000\"");
        page.openElement("h2 align=\"center\"", "! Attention !");
        page.closeElement();
        page.openElement("h3 align=\"center\"");
        page.link("/admin?cmd=upgrade", "Click here to update your client");
        page.closeElement();
        // Closes the font element that wraps both headings.
        page.closeElement();
    }

    // The converted text is kept in a local object, so the pointers from text() stay valid for
    // both the test and the heading. An empty message writes no heading.
    HtmlText rootMsg(manager.rootMsg.get());
    if (rootMsg.text()[0]) {
        page.openElement("h3 align=\"center\"", rootMsg.text());
        page.closeElement();
    }

    writeMenuBar(page, menu);

    page.openElement("b", "<br>");
    page.closeElement();
}

// Closes elements by count, not by name. If a page leaves one of its own open, the last two calls
// no longer reach body and html, which writePageStart left open through writePageHeader.
void writePageEnd(AdminContext& ctx)
{
    HtmlWriter& page = ctx.page;
    page.openElement("p", "<br>");
    page.closeElement();
    page.openElement("table width=\"100%\"");
    page.openElement("tr bgcolor=\"#CCCCCC\"");
    page.openElement("td align=\"center\"");
    // The last argument asks for a new window, so the admin page stays open.
    page.link(projectPageLink, projectPageText, true);
    page.closeElement();  // td
    page.closeElement();  // tr
    page.closeElement();  // table
    page.closeElement();  // body
    page.closeElement();  // html
}
