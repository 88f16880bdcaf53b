/*
 * Turns element calls into HTML that is sent to the output stream at once. openElement writes a
 * start tag and pushes its name, closeElement pops the name and writes the end tag, and the other
 * element methods go through these two after forming their text in a fixed local buffer. Since
 * nothing is held back, title, refresh, refreshURL and holdRefreshWhilePlaying must be set before
 * writeHead runs. writePageHeader sends the HTTP lines and the document head and leaves html and
 * body open for the caller. Nesting too deep, or closing too often, throws a StreamException.
 */
#include "admin/HtmlWriter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Exceptions.h"
#include "core/Stream.h"
#include "formats/HttpVocabulary.h"

namespace {
constexpr int formatSize = 512;
constexpr int linkSize = 1024;
}  // namespace

HtmlWriter::HtmlWriter(const char* pageTitle, Stream& output) : title(pageTitle), out(output) {}

void HtmlWriter::openElement(const char* tagText, const char* content)
{
    // Only the part before the first space is the name: "td width=5" pushes "td", while the start
    // tag is sent with its attributes.
    size_t nameLength = std::strcspn(tagText, " ");
    if (nameLength > size_t(nameSize - 1)) nameLength = nameSize - 1;
    std::memcpy(tagStack[depth], tagText, nameLength);
    tagStack[depth][nameLength] = 0;

    out.writeString("<");
    out.writeString(tagText);
    out.writeString(">");
    if (content) out.writeString(content);

    // The start tag has already been sent when this throws. At most 63 elements can be open;
    // opening the 64th fails.
    if (++depth == maxDepth) {
        // Keep the stack usable; the page is abandoned anyway.
        --depth;
        throw StreamException("HTML too deep!");
    }
}

void HtmlWriter::closeElement()
{
    // Tested before the decrement, so tagStack is never indexed with -1.
    if (depth <= 0) throw StreamException("HTML premature end!");
    --depth;
    out.writeString("</");
    out.writeString(tagStack[depth]);
    out.writeString(">");
}

void HtmlWriter::tag(const char* tagText, const char* fmt, ...)
{
    char content[formatSize];
    va_list ap;
    va_start(ap, fmt);
    // Content over 511 characters is cut here, including any markup in it, so long texts belong in
    // openElement or text.
    vsnprintf(content, sizeof content, fmt, ap);
    va_end(ap);
    openElement(tagText, content);
    closeElement();
}

void HtmlWriter::openElementWithText(const char* tagText, const char* fmt, ...)
{
    char content[formatSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(content, sizeof content, fmt, ap);
    va_end(ap);
    openElement(tagText, content);
}

void HtmlWriter::writeFormattedElement(const char* fmt, ...)
{
    char tagText[formatSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tagText, sizeof tagText, fmt, ap);
    va_end(ap);
    // openElement takes the element name from the formatted text, so the format must begin with
    // that name.
    openElement(tagText);
    closeElement();
}

void HtmlWriter::openFormattedElement(const char* fmt, ...)
{
    char tagText[formatSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tagText, sizeof tagText, fmt, ap);
    va_end(ap);
    openElement(tagText);
}

void HtmlWriter::link(const char* address, const char* content, bool newWindow)
{
    char tagText[linkSize];
    // The address stands inside double quotes and so must not contain one. content is sent
    // unchanged and may carry markup, such as a line break.
    snprintf(tagText, sizeof tagText, "a href=\"%s\" %s", address, newWindow ? "target=\"_blank\"" : "");
    openElement(tagText, content);
    closeElement();
}

void HtmlWriter::row(int number)
{
    // Alternates two greys by odd and even number and leaves the tr open; the caller closes it
    // after its cells.
    openElement(number % 2 ? "tr bgcolor=\"#dddddd\" align=\"left\"" : "tr bgcolor=\"#eeeeee\" align=\"left\"");
}

void HtmlWriter::text(const char* literal)
{
    out.writeString(literal);
}

void HtmlWriter::writeHead()
{
    openElement("head");
    openElement("title", title.text());
    closeElement();
    tag("meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\"");
    // A target URL takes precedence over the other cases and is written even when refresh is 0,
    // which sends the browser on at once.
    if (!refreshURL.isEmpty()) {
        writeFormattedElement("meta http-equiv=\"refresh\" content=\"%d;URL=%s\"", refresh, refreshURL.text());
    } else if (refresh && holdRefreshWhilePlaying) {
        // The plain refresh line sits in noscript because a browser running the script must not
        // also reload on a fixed timer.
        openElement("noscript");
        writeFormattedElement("meta http-equiv=\"refresh\" content=\"%d\"", refresh);
        closeElement();
        writePlayerAwareRefresh();
    } else if (refresh) {
        writeFormattedElement("meta http-equiv=\"refresh\" content=\"%d\"", refresh);
    }
    closeElement();
}

// Reloads the page every `refresh` seconds as the refresh line would, counting
// only seconds in which none of its audio elements plays; starting one player
// pauses the others.
void HtmlWriter::writePlayerAwareRefresh()
{
    // Any percent sign added to the script must be doubled, as the text is a printf format. The
    // player list is live, so audio elements that follow the head are found too. The play event
    // does not bubble, hence the capturing listener. While something plays, left is reset to wait:
    // with refresh 30, the reload comes after 30 silent seconds in a row.
    char script[1024];
    std::snprintf(script, sizeof script,
                  "(function(){var wait=%d,left=wait,players=document.getElementsByTagName('audio');"
                  "function playing(){for(var i=0;i<players.length;i++)"
                  "if(!players[i].paused&&!players[i].ended)return true;return false;}"
                  "document.addEventListener('play',function(e){for(var i=0;i<players.length;i++)"
                  "if(players[i]!==e.target)players[i].pause();},true);"
                  "setInterval(function(){if(playing())left=wait;else if(--left<=0)location.reload();},1000);})();",
                  int(refresh));
    openElement("script");
    out.writeString(script);
    closeElement();
}

void writePageHeader(Stream& connection, HtmlWriter& page)
{
    connection.writeLine("%s", httpStatusOk);
    connection.writeLine("%s %s", headerServer, velmorayAgent);
    connection.writeLine("%s %s", headerContentType, mimeHtml);
    connection.writeLine("%s %s", headerCacheControl, "no-cache");
    // No length is announced, so the closing of the connection marks the end of the page.
    connection.writeLine("%s %s", headerConnection, "close");
    // The empty line ends the HTTP head; it must come before any HTML.
    connection.writeLine("%s", "");
    page.openDocument();
    page.writeHead();
    page.openBody();
}

void writeRedirect(Stream& connection, const char* target)
{
    connection.writeLine("%s", httpStatusFound);
    connection.writeLine("Location: %s", target);
    connection.writeLine("%s", "");
}
