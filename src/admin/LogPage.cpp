// The event log as a page, oldest line first.

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "core/EventLog.h"
#include "core/Services.h"

void writeLogPage(AdminContext& ctx)
{
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuLog);

    // The listing runs under the log's own lock, so it is one consistent view;
    // nothing below takes another lock or logs.
    bool any = false;
    services().log().forEachShown([&](const EventLog::Line& line) {
        if (!any) {
            any = true;
            page.link("/admin?cmd=clearlog", "Clear log<br>");
            page.link("#bottom", " View tail<br><br>");
            page.openElement("font size=\"-1\"");
        }
        if (line.type != LogType::None) {
            FixedString when;
            when.setTime(line.time);
            page.text(when.text());
            page.text(" <b>[");
            page.text(logTypeTag(line.type));
            page.text("]</b> ");
        }
        writeHtmlText(page, line.text);
        page.text("<br>");
    });
    if (any) {
        page.closeElement();  // font
        page.link("/admin?page=viewlog", "<br>View top");
        page.tag("a name=\"bottom\"");
    }

    writePageEnd(ctx);
}
