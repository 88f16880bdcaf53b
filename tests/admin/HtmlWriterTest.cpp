/*
 * Drives the HTML writer through a page kept in memory and compares the bytes it produces. Each
 * test builds its own Page, so element depth, title and refresh settings start afresh. What is
 * written goes through the writer into the stream over a fixed buffer, and the stream position
 * marks how much of it counts. The elements a test opens stay on the writer's stack until it
 * closes them, and the last test relies on that to look at the page header.
 */
#include <gtest/gtest.h>

#include <string>

#include "admin/HtmlWriter.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"

namespace {

struct Page {
    // Members are built in declaration order: the zeroed bytes, then the stream over them, then
    // the writer on the stream. Reordering the fields would break this.
    Page() : stream(bytes, sizeof bytes - 1), html("Title", stream) {}
    std::string written() const { return std::string(reinterpret_cast<const char*>(bytes), size_t(stream.pos)); }
    uint8_t bytes[65536] = {};
    BufferStream stream;
    HtmlWriter html;
};

}  // namespace

TEST(HtmlWriter, ClosesWithElementNameOnly)
{
    Page p;
    p.html.openElement("td colspan=\"2\"", "x");
    // The closing tag is cut at the first space, so the colspan attribute given to openElement is
    // not repeated.
    p.html.closeElement();
    EXPECT_EQ(p.written(), "<td colspan=\"2\">x</td>");
}

TEST(HtmlWriter, DepthLimits)
{
    Page p;
    // 63 is the deepest nesting that succeeds. The failed 64th open leaves the depth at 63, so
    // exactly 63 closes empty the stack and one more throws.
    for (int i = 0; i < 63; ++i) p.html.openElement("div");
    EXPECT_EQ(p.html.openDepth(), 63);
    try {
        p.html.openElement("span");
        FAIL();
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "HTML too deep!");
    }
    EXPECT_NE(p.written().find("<span>"), std::string::npos);  // the 64th tag was written before failing
    // The stack stays usable after the failure.
    for (int i = 0; i < 63; ++i) p.html.closeElement();
    try {
        p.html.closeElement();
        FAIL();
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "HTML premature end!");
    }
    EXPECT_EQ(p.html.openDepth(), 0);
}

TEST(HtmlWriter, RowsAlternateColours)
{
    Page p;
    // The colour follows the parity of the row number: 0 and 2 get one, 1 the other.
    p.html.row(0);
    p.html.closeElement();
    p.html.row(1);
    p.html.closeElement();
    p.html.row(2);
    p.html.closeElement();
    EXPECT_EQ(p.written(),
              "<tr bgcolor=\"#eeeeee\" align=\"left\"></tr>"
              "<tr bgcolor=\"#dddddd\" align=\"left\"></tr>"
              "<tr bgcolor=\"#eeeeee\" align=\"left\"></tr>");
}

TEST(HtmlWriter, HeadRefreshForms)
{
    {
        Page p;
        p.html.refresh = 5;
        p.html.writeHead();
        EXPECT_EQ(p.written(),
                  "<head><title>Title</title>"
                  "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\"></meta>"
                  "<meta http-equiv=\"refresh\" content=\"5\"></meta></head>");
    }
    {
        Page p;
        p.html.refreshURL.set("/admin?page=index");
        p.html.writeHead();
        EXPECT_NE(p.written().find("<meta http-equiv=\"refresh\" content=\"0;URL=/admin?page=index\"></meta>"),
                  std::string::npos);
    }
    {
        Page p;
        p.html.writeHead();
        EXPECT_EQ(p.written().find("refresh"), std::string::npos);
    }
}

TEST(HtmlWriter, PercentSignsAreWrittenLiterally)
{
    Page p;
    p.html.tag("td", "%s", "name %s %d 100%");
    p.html.link("/x?a=%s", "%n", true);
    p.html.text("50%");
    EXPECT_EQ(p.written(),
              "<td>name %s %d 100%</td><a href=\"/x?a=%s\" target=\"_blank\">%n</a>50%");
}

TEST(HtmlWriter, PageHeaderAndRedirect)
{
    Page p;
    writePageHeader(p.stream, p.html);
    std::string head = p.written();
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n"
                         "Server: Velmoray/0.119D\r\n"
                         "Content-Type: text/html\r\n"
                         "Cache-Control: no-cache\r\n"
                         "Connection: close\r\n\r\n<html><head>",
                         0),
              0u);
    // The expected ending is 13 characters long. Both html and body remain open behind it, hence
    // depth 2.
    EXPECT_EQ(head.substr(head.size() - 13), "</head><body>");
    EXPECT_EQ(p.html.openDepth(), 2);

    Page r;
    writeRedirect(r.stream, "/admin?page=index");
    EXPECT_EQ(r.written(), "HTTP/1.0 302 Found\r\nLocation: /admin?page=index\r\n\r\n");
}
