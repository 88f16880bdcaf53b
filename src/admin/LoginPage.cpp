// The login form, shown without a menu bar to a client that has no valid
// cookie yet.

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"

void writeLoginPage(AdminContext& ctx)
{
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuHidden);

    page.openElement("div align=\"center\"");
    page.openElement("form method=\"get\" action=\"/admin?\"");
    writeHiddenField(page, "cmd", "login");
    page.openElement("table align=\"center\"");
    titleRow(page, "<b>Login</b>", 2);
    page.row(0);
    cell(page, "Password");
    page.openElement("td");
    page.tag("input name=\"pass\" size=\"10\" type=\"password\"");
    page.closeElement();
    page.closeElement();  // tr
    page.row(1);
    page.tag("td");
    page.openElement("td");
    page.tag("input name=\"submit\" type=\"submit\" id=\"submit\" value=\"Login\"");
    page.closeElement();
    page.closeElement();  // tr
    page.closeElement();  // table
    page.closeElement();  // form
    page.closeElement();  // div

    writePageEnd(ctx);
}
