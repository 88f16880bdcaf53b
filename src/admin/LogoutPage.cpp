// Logging out (for a remote client on cookie login) and quitting the node.

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "servent/NodeContext.h"
#include "settings/NodeSettings.h"

void writeLogoutPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuLogout);

    // Other clients get only the quit button below.
    if (node.settings.authType == NodeSettings::authCookie && !ctx.fromLocalhost()) {
        page.openElement("form method=\"get\" action=\"/admin\"");
        page.tag("input name=\"logout\" type=\"submit\" value=\"Logout\"");
        writeHiddenField(page, "cmd", "logout");
        page.closeElement();
    }
    // A form of its own, because each button must send just its own hidden field: cmd=logout
    // above, page=shutdown here.
    page.openElement("form method=\"get\" action=\"/admin\"");
    // The label stands inside a quoted attribute, so the text must not contain a double quote.
    page.writeFormattedElement("input name=\"logout\" type=\"submit\" value=\"%s\"", pageText(PageText::quit));
    writeHiddenField(page, "page", "shutdown");
    page.closeElement();

    writePageEnd(ctx);
}
