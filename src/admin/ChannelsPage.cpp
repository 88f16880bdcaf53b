// Every channel the network announces, from the hit lists: a search form, then
// one row a list, sorted by the column the visitor chose.

#include <array>
#include <cstdio>

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageSnapshots.h"
#include "admin/PageTables.h"
#include "admin/PageTexts.h"
#include "channel/ChannelManager.h"
#include "channel/HitList.h"
#include "channel/HitListTable.h"
#include "servent/NodeContext.h"

namespace {

// The direction in the link is the opposite of the one now in force, so a second click on a header
// reverses the list. It is the same for each column: with up true, all five headers link to
// dir=down.
void writeSortLink(HtmlWriter& page, const char* key, const char* label, bool up)
{
    page.tag("td", "<b><a href=\"/admin?page=chans&sort=%s&dir=%s\">%s</a></b>", key, up ? "down" : "up", label);
}

// Reads count entries from both arrays and pairs them by index, so neither may be shorter than
// count. The value goes into the attribute as it stands, which suits the constant tables passed
// here.
void writeOptions(HtmlWriter& page, const char* name, const char* const* values, const char* const* labels,
                  size_t count)
{
    page.openFormattedElement("select name=\"%s\"", name);
    for (size_t i = 0; i < count; ++i) {
        page.openFormattedElement("option value=\"%s\"", values[i]);
        page.text(labels[i]);
        page.closeElement();
    }
    page.closeElement();
}

// Position ties each value to its label in genreLabels: index 14 submits "elect" and shows
// "Electronica". A new genre must go in at the same index in both tables. The empty first value
// stands for no choice of genre.
constexpr const char* genreValues[] = {
    "",      "60",    "70",     "80",    "alternative", "ambient", "anim",   "blues",     "classic",
    "comedy", "country", "dance", "doujin", "drama",     "elect",   "funk",   "Fusion",    "game",
    "hip",    "japan",  "jazz",   "latin",  "live",      "metal",   "mix",    "mov",       "old",
    "only",   "pop",    "punk",   "radio",  "rap",       "reggae",  "religious", "rock",   "sport",
    "talk",   "techno", "test",   "trance", "tv",        "uk",      "various", "world"};
constexpr const char* genreLabels[] = {
    "-All Genre-", "60s",     "70s",     "80s",     "Alternative", "Ambient", "Anime",     "Blues",  "Classical",
    "Comedy",      "Country", "Dance",   "Doujin",  "Drama",       "Electronica", "Funk",  "Fusion", "Game",
    "Hiphop",      "Japanese", "Jazz",   "Latin",   "Live",        "Metal",   "Mixed",     "Movie",  "Old",
    "Only",        "Pops",    "Punk",    "Radio",   "Rap",         "Reggae",  "Religious", "Rock",   "Sports",
    "Talk",        "Techno",  "Test",    "Trance",  "TV",          "UK",      "Various",   "World"};
// Catches a missing entry, which would let writeOptions read past the end of the shorter table.
// Two entries swapped in one table still compile.
static_assert(std::size(genreValues) == std::size(genreLabels));

constexpr const char* bitrateValues[] = {"",   "16",  "24",  "30",  "32",  "36",  "40",  "45",
                                         "48", "56",  "64",  "80",  "96",  "100", "112", "128",
                                         "160", "200", "250", "300", "350", "400", "450"};
constexpr const char* bitrateLabels[] = {"-All-", "16",  "24",  "30",  "32",  "36",  "40",  "45",
                                         "48",    "56",  "64",  "80",  "96",  "100", "112", "128",
                                         "160",   "200", "250", "300", "350", "400", "450"};
static_assert(std::size(bitrateValues) == std::size(bitrateLabels));

void writeSearchForm(HtmlWriter& page, const ChannelInfo& terms)
{
    page.openElement("form method=\"get\" action=\"/admin\"");
    // A GET form replaces the query of its action address with its own fields, so the page name
    // has to travel as a field or the search would not come back here.
    writeHiddenField(page, "page", "chans");
    page.openElement("table align=\"center\"");
    page.openElement("tr");
    // One heading for each of the five cells in the next row; the empty one stands above the
    // search button.
    for (const char* label : {"", "Name", "Genre", "Bitrate", "ID"}) cell(page, label);
    page.closeElement();
    page.openElement("tr");
    page.openElement("td");
    page.tag("input name=\"find\" type=\"submit\" value=\"  Search  \"");
    page.closeElement();
    page.openElement("td");
    // The temporary HtmlText lives until the end of this statement, long enough for the call to
    // read its text. A pointer kept for later would dangle.
    page.writeFormattedElement("input name=\"name\" type=\"text\" value=\"%s\"", HtmlText(terms.name).text());
    page.closeElement();
    page.openElement("td");
    writeOptions(page, "genre", genreValues, genreLabels, std::size(genreValues));
    page.closeElement();
    page.openElement("td");
    writeOptions(page, "bitrate", bitrateValues, bitrateLabels, std::size(bitrateValues));
    page.closeElement();
    page.openElement("td");
    // Starts out as an empty string, so a search without an id leaves the field blank.
    char idText[UniqueId::textCapacity] = {};
    if (terms.id.isNonZero()) terms.id.toText(idText, sizeof idText);
    page.writeFormattedElement("input name=\"id\" size=\"34\" type=\"text\" value=\"%s\"", idText);
    page.closeElement();
    page.closeElement();  // tr
    page.closeElement();  // table
    page.closeElement();  // form
}

}  // namespace

// Works in two passes: the first walks the hit lists and keeps a sort key for each match, the
// second looks the sorted entries up again by id and writes their rows.
void writeChannelsPage(AdminContext& ctx, int32_t sortKey, bool up, const ChannelInfo& terms)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuChannels);
    writeSearchForm(page, terms);

    page.openElement("table border=\"0\" width=\"95%\" align=\"center\"");
    page.openElement("tr bgcolor=\"#cccccc\"");
    writeSortLink(page, "name", "Channel", up);
    writeSortLink(page, "genre", "Genre", up);
    writeSortLink(page, "bitrate", "Bitrate (kb/s)", up);
    writeSortLink(page, "type", "Type", up);
    writeSortLink(page, "hosts", "Hits", up);
    page.closeElement();

    HitListKeys lists;
    node.channels.hitLists().forEachHitList([&](const HitList& list) {
        if (!list.info.match(terms)) return;
        // Each case fills one key and leaves the other neutral: a bitrate of 128 is added as 128
        // with "", a genre as 0 with its text. An unknown sortKey falls back to the name.
        switch (sortKey) {
        case sortByBitrate: lists.add(list, list.info.bitrate, ""); break;
        case sortByListeners: lists.add(list, list.countListeners(), ""); break;
        case sortByHosts: lists.add(list, list.countHits(), ""); break;
        case sortByType: lists.add(list, 0, getTypeName(list.info.contentType)); break;
        case sortByGenre: lists.add(list, 0, list.info.genre.text()); break;
        default: lists.add(list, 0, list.info.name.text()); break;
        }
    });
    // Must name exactly the cases above that fill the number. A new numeric column left out here
    // would be sorted by its empty texts.
    bool byText = sortKey != sortByBitrate && sortKey != sortByListeners && sortKey != sortByHosts;
    lists.sort(byText, up);

    ChannelCellOptions options;
    options.play = options.contact = options.relay = options.info = true;
    int32_t shown = 0;
    // One snapshot serves all rows and is read anew for each, so the figures shown may be newer
    // than the key that placed the row.
    HitListSnapshot list;
    for (int32_t i = 0; i < lists.count; ++i) {
        if (!list.read(node.channels.hitLists(), lists.at(i).id)) continue;  // gone since the listing
        // Counts rows written, not entries tried: if the second of three lists is gone, the others
        // still get rows 0 and 1.
        page.row(shown++);
        writeChannelCell(page, list.info, options);
        htmlCell(page, list.info.genre);
        numberCell(page, list.info.bitrate);
        cell(page, getTypeName(list.info.contentType));
        // Listeners and hits come first, then stable, busy and firewalled in round brackets, then
        // closest and furthest in square ones, such as 12 / 5 (3/1/1) [1/4].
        page.tag("td", "<b>%d / %d</b> (%d/%d/%d) [%u/%u]", list.listeners, list.hits, list.stable, list.busy,
                 list.firewalled, list.closest, list.furthest);
        page.closeElement();
    }
    // Tests the rows written rather than lists.count, so the message also appears when every match
    // went away after the listing.
    if (shown == 0) {
        page.row(0);
        cell(page, "No channels found");
        page.closeElement();
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}
