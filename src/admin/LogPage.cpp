// The event log as a page, oldest line first.

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "core/EventLog.h"
#include "core/SystemServices.h"

void writeLogPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuLog);

    // Lines are copied out a batch at a time so that the log's lock is never held
    // while the client is written to; lines logged meanwhile may shift a batch.
    bool any = false;
    EventLog::CopiedLine batch[32];
    for (int32_t first = 0;;) {
        int32_t count = node.sys.log().copyShown(first, batch, 32);
        if (count == 0) break;
        first += count;
        for (int32_t i = 0; i < count; ++i) {
            const EventLog::CopiedLine& line = batch[i];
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
        }
    }
    if (any) {
        page.closeElement();  // font
        page.link("/admin?page=viewlog", "<br>View top");
        page.tag("a name=\"bottom\"");
    }

    writePageEnd(ctx);
}
