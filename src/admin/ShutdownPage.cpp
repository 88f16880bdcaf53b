// The last page before the node shuts down.

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "servent/NodeContext.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

void writeShutdownPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageHeader(ctx.out, page);
    page.openElement("h1 align=\"center\"", "Velmoray will shutdown in 3 seconds");
    page.closeElement();
    page.closeElement();  // body
    page.closeElement();  // html
    // Set after the page is written and before the wake, so the maintenance work finds the
    // countdown already in place. The 3 must agree with the heading above.
    node.state.shutdownCountdown = 3;
    node.state.wakeMaintenance();
}
