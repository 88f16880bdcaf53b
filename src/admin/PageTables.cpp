/*
 * Writes the cells, rows and links from which the admin pages build their tables, as nested
 * elements on an HtmlWriter. The cell and row helpers close what they open, while openTitledTable
 * leaves its table for the caller to close. Helpers that take a row counter advance it for the
 * caller, so rows of different kinds share one numbering. Fixed text may carry markup and is
 * written as it stands; text from outside goes through writeHtmlText or HtmlText.
 */
#include "admin/PageTables.h"

#include <cstdio>
#include <cstring>

#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTexts.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelTypes.h"
#include "servent/Servent.h"

// For the program's own text only: callers pass markup such as "<b>In</b>" and expect it to work
// as markup. Names, descriptions and the like belong in htmlCell.
void cell(HtmlWriter& page, const char* fixedText)
{
    page.openElement("td", fixedText);
    page.closeElement();
}

void htmlCell(HtmlWriter& page, const char* outsideText)
{
    page.openElement("td");
    writeHtmlText(page, outsideText);
    page.closeElement();
}

void htmlCell(HtmlWriter& page, const FixedString& outsideText)
{
    page.openElement("td");
    writeHtmlText(page, outsideText);
    page.closeElement();
}

void numberCell(HtmlWriter& page, int32_t value) { page.tag("td", "%d", value); }

// The cast makes the argument match %llu on platforms where uint64_t is a different type, such as
// unsigned long.
void countCell(HtmlWriter& page, uint64_t value) { page.tag("td", "%llu", static_cast<unsigned long long>(value)); }

// A bitrate of zero shows as "-", not as a number.
void bitrateCell(HtmlWriter& page, int32_t bitrate)
{
    if (bitrate)
        numberCell(page, bitrate);
    else
        cell(page, "-");
}

// Headings are written through cell, so they may contain markup but must be fixed text.
void headerRow(HtmlWriter& page, std::initializer_list<const char*> headings)
{
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    for (const char* h : headings) cell(page, h);
    page.closeElement();
}

// One cell stretched over the whole table. The columns argument must match the number of cells in
// the rows below, as with the 5 that the packets page passes.
void titleRow(HtmlWriter& page, const char* title, int columns)
{
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    page.openFormattedElement("td colspan=\"%d\"", columns);
    page.text(title);
    page.closeElement();
    page.closeElement();
}

// Leaves the table element open for the rows that follow; the caller needs one closeElement after
// the last of them.
void openTitledTable(HtmlWriter& page, const char* title, int columns)
{
    page.openElement("table width=\"100%\"");
    titleRow(page, title, columns);
}

// The value is written as fixed text, so it may hold markup. Use infoRow for a value that comes
// from outside.
void labelRow(HtmlWriter& page, int& row, const char* label, const char* fixedValue)
{
    page.row(row++);
    cell(page, label);
    cell(page, fixedValue);
    page.closeElement();
}

// Only the value is treated as outside text; the label is written as it stands.
void infoRow(HtmlWriter& page, int& row, const char* label, const char* outsideText)
{
    page.row(row++);
    cell(page, label);
    htmlCell(page, outsideText);
    page.closeElement();
}

void infoRow(HtmlWriter& page, int& row, const char* label, const FixedString& outsideText)
{
    page.row(row++);
    cell(page, label);
    htmlCell(page, outsideText);
    page.closeElement();
}

// Address and content are handed to the writer's link unchanged by this helper, so any conversion
// they need has to be done by the caller.
void linkRow(HtmlWriter& page, int& row, const char* label, const char* address, const char* content, bool newWindow)
{
    page.row(row++);
    cell(page, label);
    page.openElement("td");
    page.link(address, content, newWindow);
    page.closeElement();
    page.closeElement();
}

// Writes the name, description and track, then a line of links chosen by the options. The relayed
// option decides which links suit the channel: Relay when it is unset, or Bump, Keep and Stop when
// it is set.
void writeChannelCell(HtmlWriter& page, const ChannelInfo& info, const ChannelCellOptions& options)
{
    UniqueId::Text id(info.id);
    page.openElement("td align=\"left\"");

    page.text("<b>");
    writeHtmlText(page, info.name);
    page.text("</b>");
    page.openElement("font size=\"-1\"");
    if (!info.desc.isEmpty()) {
        page.text("<br>");
        page.openElement("font size=\"2\"");
        writeHtmlText(page, info.desc);
        page.closeElement();
    }
    // Either part alone is enough for the line, so a title without an artist shows as "( -
    // Title)". The temporary HtmlText objects live until the call ends, which keeps their pointers
    // valid.
    if (!info.track.artist.isEmpty() || !info.track.title.isEmpty()) {
        page.tag("font size=\"2\"", "<br>(%s - %s)", HtmlText(info.track.artist).text(),
                 HtmlText(info.track.title).text());
    }
    page.closeElement();

    page.openElement("font size=\"-1\"");
    // Shared by all calls of item below, so the separator comes before every link but the first:
    // with Play and Info chosen the result is "Play - Info".
    bool first = true;
    char address[FixedString::capacity + 64];
    auto item = [&](const char* target, const char* label, bool newWindow) {
        if (!first) page.text(" - ");
        first = false;
        page.openElement("b");
        page.link(target, label, newWindow);
        page.closeElement();
    };
    if (options.play) {
        page.text("<br>");
        snprintf(address, sizeof address, "/pls/%s", id.text);
        item(address, "Play", false);
    }
    // A channel that is already relayed gets no Relay link, whatever the relay option says.
    if (options.relay && !options.relayed) {
        snprintf(address, sizeof address, "/admin?cmd=relay&id=%s", id.text);
        item(address, "Relay", false);
    }
    if (options.info) {
        // The relay parameter tells the info page whether the channel is relayed here, as 1 or 0.
        snprintf(address, sizeof address, "/admin?page=chaninfo&id=%s&relay=%d", id.text, options.relayed ? 1 : 0);
        item(address, "Info", false);
    }
    if (options.contact && !info.url.isEmpty()) {
        if (std::strstr(info.url.text(), "mailto:")) {
            item(HtmlText(info.url).text(), "MAIL", false);
        } else {
            // The address travels as a parameter of the redirect command, so it goes through
            // UrlText here and not HtmlText. The link opens a new window.
            snprintf(address, sizeof address, "/admin?cmd=redirect&url=%s", UrlText(info.url).text());
            item(address, "WWW", true);
        }
    }
    if (options.relayed) {
        snprintf(address, sizeof address, "/admin?cmd=bump&id=%s", id.text);
        item(address, "Bump", false);
        snprintf(address, sizeof address, "/admin?cmd=keep&id=%s", id.text);
        item(address, "Keep", false);
        snprintf(address, sizeof address, "/admin?cmd=stop&id=%s", id.text);
        item(address, "Stop", false);
    }
    page.closeElement();  // font

    page.closeElement();  // td
}

// Shows the source type and protocol, then the best origin known: the source address if there is
// one, else the upstream host, else "Unknown".
void writeSourceCell(HtmlWriter& page, const ChannelSnapshot& ch)
{
    page.openElement("td");
    page.text(getSourceTypeName(ch.sourceType));
    page.text("-");
    page.text(getProtocolName(ch.info.sourceProtocol));
    page.text(":<br>");
    if (!ch.sourceURL.isEmpty())
        writeHtmlText(page, ch.sourceURL.text());
    else if (ch.upstream.isSet())
        page.text(HostText(ch.upstream).text);
    else
        page.text("Unknown");
    page.closeElement();
}

// Decides by content type whether writeWebPlayer writes a player. A type not listed here gets
// none, so a newly added playable type needs its own case.
bool playsInBrowser(const ChannelInfo& info)
{
    switch (info.contentType) {
    case ContentType::MP3:
    case ContentType::OGG:
    case ContentType::RAW:
    case ContentType::UNKNOWN:  // passed through with the type its encoder named (AAC, Opus)
        return true;
    default:
        return false;
    }
}

// Writes nothing for types playsInBrowser refuses. Preload is off, which asks the browser not to
// fetch the stream until the player is started, so that merely opening the page need not open a
// connection for each channel.
void writeWebPlayer(HtmlWriter& page, const ChannelInfo& info)
{
    if (!playsInBrowser(info)) return;
    UniqueId::Text id(info.id);
    // The address is the page's own host and port, however the browser reached them.
    page.writeFormattedElement("audio controls preload=\"none\" src=\"/stream/%s.%s\"", id.text,
                               getTypeExtension(info.contentType));
}
