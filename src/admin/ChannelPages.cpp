// The pages about channels: every channel the network announces, this node's
// own channels, broadcasting, one channel in detail, and the compact list.
//
// Hit lists live in the hit-list table under its lock; a page copies what it
// shows out of the table one list at a time and writes after the lock is
// released. Channel slots are read field by field, without a lock.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "servent/NodeContext.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitList.h"
#include "channel/HitListTable.h"
#include "core/SystemServices.h"
#include "formats/QueryArgs.h"
#include "settings/ServentManager.h"

namespace {

// A listing can hold as many entries as the hit-list table has slots, so the fixed arrays below
// have room for every list and need no heap memory.
constexpr int32_t maxListed = HitListTable::size;

// Holds an address as text in its own buffer. When a temporary is used, as in writeSourceCell, the
// pointer to its text is valid only until the end of that full expression.
struct AddressText {
    explicit AddressText(const HostAddr& host) { host.toText(text, sizeof text); }
    char text[32];
};

// Markup in the text takes effect, as the bold headings need. Text that comes from settings,
// channels or hits belongs in htmlCell instead.
void cell(HtmlWriter& page, const char* fixedText)
{
    page.openElement("td", fixedText);
    page.closeElement();
}

// The text is recoded on the way out, so a less-than sign in a genre is shown as that character
// and opens no element.
void htmlCell(HtmlWriter& page, const char* outsideText)
{
    page.openElement("td");
    writeHtmlText(page, outsideText);
    page.closeElement();
}

void numberCell(HtmlWriter& page, int32_t value) { page.tag("td", "%d", value); }

// A bitrate of 0 is shown as a dash. The listing of all channels calls numberCell directly, so
// there a 0 is printed as 0.
void bitrateCell(HtmlWriter& page, int32_t bitrate)
{
    if (bitrate)
        numberCell(page, bitrate);
    else
        cell(page, "-");
}

// Each heading becomes one cell, so the number and order of headings must match the cells that the
// rows below write.
void headerRow(HtmlWriter& page, std::initializer_list<const char*> headings)
{
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    for (const char* h : headings) cell(page, h);
    page.closeElement();
}

// Writes one cell across the given number of columns, which should be the width of the table; the
// label and value tables here pass 2. It takes no row number, so a title in the middle of a table
// does not disturb the row count.
void titleRow(HtmlWriter& page, const char* title, int columns)
{
    page.openElement("tr bgcolor=\"#cccccc\" align=\"center\"");
    page.openFormattedElement("td colspan=\"%d\"", columns);
    page.text(title);
    page.closeElement();
    page.closeElement();
}

// What a page shows of a channel slot, read field by field.
struct ChannelView {
    // Copies one slot into this view. An unused slot returns false and leaves the previous
    // contents in place, so a caller that reuses one view in a loop must test the result before it
    // looks at any field. As no lock is held, the fields may stem from slightly different moments.
    bool read(const Channel& ch)
    {
        if (!ch.isInUse()) return false;
        info = ch.info;
        relays = ch.relays;
        listeners = ch.listeners;
        status = ch.getStatus();
        stayConnected = ch.stayConnected;
        sourceType = ch.sourceType;
        sourceURL.set(ch.sourceURL.text());
        syncNumber = ch.syncNumber;
        upstream = ch.sourceHost();
        // The source's own host comes first; when it is not set, the address of the upstream hit
        // is used. Both can be unset, and then upstream stays unset as well.
        if (!upstream.isSet()) upstream = HostAddr(ch.upstreamHit.host.ip, ch.upstreamHit.host.port);
        return true;
    }

    ChannelInfo info;
    int32_t relays = 0;
    int32_t listeners = 0;
    ChannelStatus status = ChannelStatus::NONE;
    bool stayConnected = false;
    SourceType sourceType = SourceType::NONE;
    FixedString sourceURL;
    int32_t syncNumber = 0;
    HostAddr upstream;  // the encoder or host the channel receives from
};

// "%s-%s:<br>%s": how the channel is fed and from where.
void writeSourceCell(HtmlWriter& page, const ChannelView& ch)
{
    // The first source detail that is present wins: the source URL, then the upstream address,
    // then the word Unknown. A channel with a source URL therefore shows the URL even when its
    // upstream is known. Only the URL is outside text, so only it is recoded.
    page.openElement("td");
    page.text(getSourceTypeName(ch.sourceType));
    page.text("-");
    page.text(getProtocolName(ch.info.sourceProtocol));
    page.text(":<br>");
    if (!ch.sourceURL.isEmpty())
        writeHtmlText(page, ch.sourceURL.text());
    else if (ch.upstream.isSet())
        page.text(AddressText(ch.upstream).text);
    else
        page.text("Unknown");
    page.closeElement();
}

// ---- Hit-list listings -------------------------------------------------------

// The sort key of one listed hit list, copied out under the table's lock.
struct ListKey {
    // Rows are fetched again by this ID after sorting, not by position, because the table may
    // change once its lock is released.
    UniqueId id;
    int32_t number = 0;
    int32_t position = 0;  // table order, which breaks ties
    // Sized from FixedString with one byte more for the closing zero; snprintf cuts anything that
    // would not fit.
    char text[FixedString::capacity + 1] = {};
};

// Gathers the sort keys of the chosen lists and then sorts one-byte indexes, so the large keys
// themselves never move. The first count entries of order hold each index from 0 to count - 1
// exactly once. With order 2, 0, 1 the call at(0) returns keys[2].
struct ListKeys {
    std::array<ListKey, maxListed> keys;
    std::array<uint8_t, maxListed> order{};
    int32_t count = 0;
    // Indexes run to maxListed - 1, so 256 entries end at 255, the largest value a byte can hold.
    static_assert(maxListed <= 256, "order holds byte indexes");

    // Runs while the table is locked, so it copies the values and keeps no pointer to the list.
    // Once the arrays are full, further lists are dropped.
    void add(const HitList& list, int32_t number, const char* text)
    {
        if (count >= maxListed) return;
        ListKey& k = keys[size_t(count)];
        k.id = list.info.id;
        k.number = number;
        k.position = list.index;
        snprintf(k.text, sizeof k.text, "%s", text);
        order[size_t(count)] = uint8_t(count);
        ++count;
    }

    // Texts compare without case; descending puts Z (or the highest number) first.
    void sort(bool byText, bool descending)
    {
        // Only the first count entries take part; the rest of order is unused. One of the two key
        // members is compared, as byText says, and the other is ignored.
        std::sort(order.begin(), order.begin() + count, [&](uint8_t a, uint8_t b) {
            const ListKey& x = keys[a];
            const ListKey& y = keys[b];
            int c = byText ? strcasecmp(x.text, y.text) : (x.number < y.number ? -1 : x.number > y.number ? 1 : 0);
            // Only the key comparison is turned round, not the tie-break. Numbers 128, 64, 128 at
            // table positions 0, 1, 2 come out as positions 1, 0, 2 when ascending and as 0, 2, 1
            // when descending.
            if (descending) c = -c;
            if (c != 0) return c < 0;
            // std::sort does not keep equal elements in their old order, so without this step
            // channels with the same key could change places from one page load to the next. The
            // strict comparison also makes a key never less than itself, which std::sort requires.
            return x.position < y.position;
        });
    }

    const ListKey& at(int32_t i) const { return keys[order[size_t(i)]]; }
};

// One hit list as a row shows it.
struct ListView {
    ChannelInfo info;
    int32_t hits = 0, listeners = 0, stable = 0, busy = 0, firewalled = 0;
    uint32_t closest = 0, furthest = 0;

    // Copies one list in a single visit under the lock, so its description and its counts belong
    // together. False means that the ID is no longer in the table; the view then still holds the
    // previous list and must not be shown.
    bool read(NodeContext& node, const UniqueId& id)
    {
        return node.channels.hitLists().withHitList(id, [&](const HitList& list) {
            info = list.info;
            HitList::Counts c = list.counts();
            hits = c.hits;
            listeners = c.listeners;
            stable = c.stable;
            busy = c.busy;
            firewalled = c.firewalled;
            closest = list.closestHops();
            furthest = list.furthestHops();
        });
    }
};

// The up argument is the direction the page has now, and the link asks for the other one: with up
// true it carries dir=down. All column links flip together, so a click on a different column
// changes the direction too. Key and label are written as they are and must be fixed text.
void writeSortLink(HtmlWriter& page, const char* key, const char* label, bool up)
{
    page.tag("td", "<b><a href=\"/admin?page=chans&sort=%s&dir=%s\">%s</a></b>", key, up ? "down" : "up", label);
}

// Both arrays must hold at least count entries, and values[i] belongs to labels[i]. No option is
// marked as selected, so a browser starts with the first one.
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

// The text sent as the genre argument. It is paired by index with genreLabels, so an entry must be
// added at the same place in both: index 14 is "elect" here and "Electronica" there.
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
// Catches an entry missing from one array, but not two entries that stand at different places.
static_assert(std::size(genreValues) == std::size(genreLabels));

// After the first entry the labels repeat these values, so a new bitrate goes into both arrays at
// the same place.
constexpr const char* bitrateValues[] = {"",   "16",  "24",  "30",  "32",  "36",  "40",  "45",
                                         "48", "56",  "64",  "80",  "96",  "100", "112", "128",
                                         "160", "200", "250", "300", "350", "400", "450"};
constexpr const char* bitrateLabels[] = {"-All-", "16",  "24",  "30",  "32",  "36",  "40",  "45",
                                         "48",    "56",  "64",  "80",  "96",  "100", "112", "128",
                                         "160",   "200", "250", "300", "350", "400", "450"};
static_assert(std::size(bitrateValues) == std::size(bitrateLabels));

// The name and ID fields are filled with the current terms, while the two lists start at their
// first entry. The form sends no sort or dir argument, so a chosen order is not carried into a new
// search.
void writeSearchForm(HtmlWriter& page, const ChannelInfo& terms)
{
    page.openElement("form method=\"get\" action=\"/admin\"");
    writeHiddenField(page, "page", "chans");
    page.openElement("table align=\"center\"");
    page.openElement("tr");
    for (const char* label : {"", "Name", "Genre", "Bitrate", "ID"}) cell(page, label);
    page.closeElement();
    page.openElement("tr");
    page.openElement("td");
    page.tag("input name=\"find\" type=\"submit\" value=\"  Search  \"");
    page.closeElement();
    page.openElement("td");
    // The name stands inside a quoted attribute, so it has to be recoded before it is put there.
    page.writeFormattedElement("input name=\"name\" type=\"text\" value=\"%s\"", HtmlText(terms.name).text());
    page.closeElement();
    page.openElement("td");
    writeOptions(page, "genre", genreValues, genreLabels, std::size(genreValues));
    page.closeElement();
    page.openElement("td");
    writeOptions(page, "bitrate", bitrateValues, bitrateLabels, std::size(bitrateValues));
    page.closeElement();
    page.openElement("td");
    // Stays an empty text when no ID was searched for, so the field does not come up filled with
    // zeros.
    char idText[UniqueId::textCapacity] = {};
    if (terms.id.isNonZero()) terms.id.toText(idText, sizeof idText);
    page.writeFormattedElement("input name=\"id\" size=\"34\" type=\"text\" value=\"%s\"", idText);
    page.closeElement();
    page.closeElement();  // tr
    page.closeElement();  // table
    page.closeElement();  // form
}

}  // namespace

// ---- The channel cell --------------------------------------------------------

void writeChannelCell(HtmlWriter& page, const ChannelInfo& info, const ChannelCellOptions& options)
{
    UniqueId::Text id(info.id);
    page.openElement("td align=\"left\"");

    page.text("<b>");
    writeHtmlText(page, info.name.text());
    page.text("</b>");
    page.openElement("font size=\"-1\"");
    // Without a description the line break is left out too, so no blank line appears.
    if (!info.desc.isEmpty()) {
        page.text("<br>");
        page.openElement("font size=\"2\"");
        writeHtmlText(page, info.desc.text());
        page.closeElement();
    }
    // One of the two is enough. With a title alone the line reads "( - Title)".
    if (!info.track.artist.isEmpty() || !info.track.title.isEmpty()) {
        page.tag("font size=\"2\"", "<br>(%s - %s)", HtmlText(info.track.artist).text(),
                 HtmlText(info.track.title).text());
    }
    page.closeElement();

    page.openElement("font size=\"-1\"");
    bool first = true;
    // Shared by the links below: item writes its link at once, so the next snprintf may overwrite
    // the text.
    char address[FixedString::capacity + 64];
    // Puts the separator before each link except the first one written. It tracks this through the
    // captured flag and not through the options, so any combination of links comes out without a
    // stray dash at the front.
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
    // The relayed option overrides relay: a channel this node already has gets no Relay link. A
    // caller may therefore set both, as the page of this node's channels does.
    if (options.relay && !options.relayed) {
        snprintf(address, sizeof address, "/admin?cmd=relay&id=%s", id.text);
        item(address, "Relay", false);
    }
    if (options.info) {
        // Passes on which kind of channel the row shows, 1 for one of this node's own and 0 for
        // one known from its hit list.
        snprintf(address, sizeof address, "/admin?page=chaninfo&id=%s&relay=%d", id.text, options.relayed ? 1 : 0);
        item(address, "Info", false);
    }
    if (options.contact && !info.url.isEmpty()) {
        if (std::strstr(info.url.text(), "mailto:")) {
            item(HtmlText(info.url).text(), "MAIL", false);
        } else {
            // The URL becomes the value of one argument, so it is recoded with UrlText; an
            // ampersand in it would otherwise end the argument early.
            snprintf(address, sizeof address, "/admin?cmd=redirect&url=%s", UrlText(info.url.text()).text());
            item(address, "WWW", true);
        }
    }
    // These commands act on a channel held by this node, so rows of the network listing do not
    // offer them.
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

// ---- All channels ------------------------------------------------------------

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

    // The keys are gathered and sorted first, and each list is then copied again for its row.
    // Writing may have to wait for the browser, and this way such a wait never happens while the
    // table is locked.
    ListKeys lists;
    node.channels.hitLists().forEachHitList([&](const HitList& list) {
        if (!list.info.match(terms)) return;
        // Each case fills either the number or the text and leaves the other at 0 or empty. The
        // keys with a number must be the same ones that byText excludes below; otherwise the sort
        // would compare the member that was not filled.
        switch (sortKey) {
        case sortByBitrate: lists.add(list, list.info.bitrate, ""); break;
        case sortByListeners: lists.add(list, list.countListeners(), ""); break;
        case sortByHosts: lists.add(list, list.countHits(), ""); break;
        case sortByType: lists.add(list, 0, getTypeName(list.info.contentType)); break;
        case sortByGenre: lists.add(list, 0, list.info.genre.text()); break;
        // A sort key outside the enum lands here and is treated as a sort by name, which byText
        // agrees with.
        default: lists.add(list, 0, list.info.name.text()); break;
        }
    });
    bool byText = sortKey != sortByBitrate && sortKey != sortByListeners && sortKey != sortByHosts;
    lists.sort(byText, up);

    ChannelCellOptions options;
    options.play = options.contact = options.relay = options.info = true;
    int32_t shown = 0;
    ListView list;
    for (int32_t i = 0; i < lists.count; ++i) {
        if (!list.read(node, lists.at(i).id)) continue;  // gone since the listing
        page.row(shown++);
        writeChannelCell(page, list.info, options);
        htmlCell(page, list.info.genre.text());
        numberCell(page, list.info.bitrate);
        cell(page, getTypeName(list.info.contentType));
        // Listeners / hits, then stable, busy and firewalled hits, then the closest and furthest
        // hops. "12 / 5 (3/1/2) [1/4]" means 12 listeners on 5 hits, of which 3 are stable, 1 is
        // busy and 2 are firewalled, at 1 to 4 hops.
        page.tag("td", "<b>%d / %d</b> (%d/%d/%d) [%u/%u]", list.listeners, list.hits, list.stable, list.busy,
                 list.firewalled, list.closest, list.furthest);
        page.closeElement();
    }
    // Tests the rows written, not the lists found, so the message also appears when every match
    // has left the table before its turn.
    if (shown == 0) {
        page.row(0);
        cell(page, "No channels found");
        page.closeElement();
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}

// ---- This node's channels ----------------------------------------------------

void writeMyChannelsPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    // Takes effect only if set before writePageStart, because the page head is written there.
    page.refresh = node.settings.refreshHTML;
    writePageStart(ctx, menuMyChannels);

    page.openElement("table width=\"95%\" align=\"center\"");
    // Eight headings; each row in the loop below must write its eight cells in this order.
    headerRow(page, {"<b>Channel</b>", "<b>Genre</b>", "<b>Bitrate (kb/s)</b>", "<b>Stream</b>", "<b>Relays</b>",
                     "<b>Listeners</b>", "<b>Status</b>", "<b>Keep</b>"});

    std::array<Channel*, ChannelManager::channelSlots> channels{};
    // These are pointers to the slots themselves, not copies. A slot can fall out of use before
    // the loop gets to it, which is why each one is read and tested there.
    int32_t n = node.channels.matchChannels(ChannelInfo(), channels.data(), ChannelManager::channelSlots);
    ChannelCellOptions options;
    options.play = options.contact = options.relay = options.info = options.relayed = true;
    ChannelView ch;
    int32_t row = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!ch.read(*channels[size_t(i)])) continue;
        UniqueId::Text id(ch.info.id);
        page.row(row++);
        writeChannelCell(page, ch.info, options);
        htmlCell(page, ch.info.genre.text());
        bitrateCell(page, ch.info.bitrate);
        page.openElement("td align=\"center\"");
        // "/stream/", 32 hex digits and the dot take 41 characters, which leaves 22 for the
        // extension and one byte for the closing zero.
        char address[64];
        snprintf(address, sizeof address, "/stream/%s.%s", id.text, getTypeExtension(ch.info.contentType));
        page.link(address, getTypeName(ch.info.contentType));
        page.closeElement();
        numberCell(page, ch.relays);
        numberCell(page, ch.listeners);
        cell(page, getStatusName(ch.status));
        cell(page, ch.stayConnected ? "Yes" : "No");
        page.closeElement();
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}

// ---- Broadcasting ------------------------------------------------------------

void writeBroadcastPage(AdminContext& ctx)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    writePageStart(ctx, menuBroadcast);

    page.openElement("form method=\"get\" action=\"/admin\"");
    writeHiddenField(page, "cmd", "fetch");
    page.openElement("table align=\"center\"");
    titleRow(page, "<b>External Source</b>", 2);
    // The label is what the user sees; the name becomes the argument in the query and so has to
    // match what the fetch command looks for.
    const struct {
        const char* label;
        const char* name;
    } fields[] = {{"URL (Required)", "url"}, {"Name", "name"},       {"Description", "desc"},
                  {"Genre", "genre"},        {"Contact", "contact"}, {"Bitrate (kb/s)", "bitrate"}};
    int row = 0;
    for (const auto& f : fields) {
        page.row(row++);
        cell(page, f.label);
        page.openElement("td");
        page.writeFormattedElement("input name=\"%s\" size=\"40\" type=\"text\" value=\"\"", f.name);
        page.closeElement();
        page.closeElement();
    }
    page.row(row++);
    cell(page, "Type");
    page.openElement("td");
    page.openElement("select name=\"type\"");
    page.openElement("option value=\"UNKNOWN\" selected=\"1\"", "Unknown");
    page.closeElement();
    // Each text serves as both the value sent and the label shown, so a type added here needs no
    // second entry.
    for (const char* type : {"MP3", "OGG", "WMA", "NSV", "WMV", "RAW"}) {
        page.openFormattedElement("option value=\"%s\"", type);
        page.text(type);
        page.closeElement();
    }
    page.closeElement();  // select
    page.closeElement();  // td
    page.closeElement();  // tr
    page.openElement("tr");
    page.openElement("td colspan=\"2\" align=\"center\"");
    page.tag("input name=\"stream\" type=\"submit\" value=\"Create Relay\"");
    page.closeElement();
    page.closeElement();
    page.closeElement();  // table
    page.closeElement();  // form

    page.tag("br");
    page.openElement("table width=\"95%\" align=\"center\"");
    headerRow(page, {"<b>Channel</b>", "<b>Source</b>", "<b>Sync</b>", "<b>Bitrate (kb/s)</b>", "<b>Type</b>"});
    std::array<Channel*, ChannelManager::channelSlots> channels{};
    int32_t n = node.channels.matchChannels(ChannelInfo(), channels.data(), ChannelManager::channelSlots);
    AddressText own(node.settings.ownHost());
    ChannelView ch;
    // The channel table starts its own row count, apart from that of the form above.
    row = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Only channels that this node broadcasts are listed; relays are passed over, and so is a
        // slot that fell out of use after matchChannels.
        if (!ch.read(*channels[size_t(i)]) || ch.status != ChannelStatus::BROADCAST) continue;
        UniqueId::Text id(ch.info.id);
        page.row(row++);
        page.openElement("td");
        // The fixed parts take 19 characters, the ID 32 and the address at most 31, so 82
        // characters and the closing zero fit.
        char address[96];
        snprintf(address, sizeof address, "velmoray://pls/%s?ip=%s", id.text, own.text);
        page.link(address, HtmlText(ch.info.name).text());
        page.closeElement();
        writeSourceCell(page, ch);
        numberCell(page, ch.syncNumber);
        bitrateCell(page, ch.info.bitrate);
        cell(page, getTypeName(ch.info.contentType));
        page.closeElement();
    }
    page.closeElement();  // table

    writePageEnd(ctx);
}

// ---- One channel -------------------------------------------------------------

namespace {

// Takes row by reference and moves it on, so rows from this helper and rows written by hand share
// one running count. The label is written as it stands, and only the value is recoded.
void infoRow(HtmlWriter& page, int& row, const char* label, const char* outsideText)
{
    page.row(row++);
    cell(page, label);
    htmlCell(page, outsideText);
    page.closeElement();
}

// Passes address and content on unchanged, so the caller must have recoded any outside text in
// them, as writeChannelInfo does with UrlText and HtmlText.
void linkRow(HtmlWriter& page, int& row, const char* label, const char* address, const char* content, bool newWindow)
{
    page.row(row++);
    cell(page, label);
    page.openElement("td");
    page.link(address, content, newWindow);
    page.closeElement();
    page.closeElement();
}

// The description table; live is null for a channel known only from its hits.
void writeChannelInfo(HtmlWriter& page, const ChannelInfo& info, const ChannelView* live, NodeContext& node)
{
    UniqueId::Text id(info.id);
    char address[FixedString::capacity + 64];
    int row = 0;
    page.openElement("table align=\"center\"");
    titleRow(page, "<b>Channel Information</b>", 2);

    snprintf(address, sizeof address, "velmoray://pls/%s", id.text);
    linkRow(page, row, "Name", address, HtmlText(info.name).text(), false);
    infoRow(page, row, "Genre", info.genre.text());
    infoRow(page, row, "Desc.", info.desc.text());
    // Built in the same buffer as the link before it, which linkRow has already written by now.
    snprintf(address, sizeof address, "/admin?cmd=redirect&url=%s", UrlText(info.url.text()).text());
    linkRow(page, row, "URL", address, HtmlText(info.url).text(), true);
    infoRow(page, row, "Comment", info.comment.text());
    snprintf(address, sizeof address, "http://localhost:%d/stream/%s.%s", int(node.settings.serverPort.load()), id.text,
             getTypeName(info.contentType));
    linkRow(page, row, "ID", address, id.text, false);
    page.row(row++);
    cell(page, "Type");
    cell(page, getTypeName(info.contentType));
    page.closeElement();
    page.row(row++);
    cell(page, "Bitrate");
    page.tag("td", "%d kb/s", info.bitrate);
    page.closeElement();

    // These rows need the state of a local slot, so a channel known only from its hits goes
    // straight on to its track.
    if (live) {
        page.row(row++);
        cell(page, "Source");
        writeSourceCell(page, *live);
        page.closeElement();
        FixedString uptime("-");
        // A channel that has not started playing has no start time and keeps the dash. The
        // comparison keeps a start time ahead of the clock from turning into a huge unsigned
        // difference.
        if (info.playStartTime) {
            uint32_t now = node.sys.getTime();
            uptime.setDuration(now > info.playStartTime ? now - info.playStartTime : 0);
        }
        page.row(row++);
        cell(page, "Uptime");
        cell(page, uptime.text());
        page.closeElement();
        page.row(row++);
        cell(page, "Skips");
        page.tag("td", "%u", info.skips);
        page.closeElement();
        page.row(row++);
        cell(page, "Status");
        cell(page, getStatusName(live->status));
        page.closeElement();
    }

    titleRow(page, "<b>Current Track</b>", 2);
    infoRow(page, row, "Artist", info.track.artist.text());
    infoRow(page, row, "Title", info.track.title.text());
    infoRow(page, row, "Album", info.track.album.text());
    infoRow(page, row, "Genre", info.track.genre.text());
    infoRow(page, row, "Contact", info.track.contact.text());
    page.closeElement();  // table
}

// A copy of the hits of one list, so that the table can be written without the lock. Only the
// first count entries are valid; those behind them may be left from an earlier read.
struct HitsView {
    std::array<ChannelHit, HitList::maxHits> hits;
    int32_t count = 0;

    bool read(NodeContext& node, const UniqueId& id)
    {
        // Reset before the lookup, so a read that finds no list leaves an empty view and not the
        // old hits.
        count = 0;
        bool found = node.channels.hitLists().withHitList(id, [&](const HitList& list) {
            // Empty slots are passed over and the others move up: if only slots 0 and 3 are
            // filled, they land in hits[0] and hits[1] and count is 2.
            for (const ChannelHit& hit : list.hits)
                if (!hit.isEmpty()) hits[size_t(count++)] = hit;
        });
        // Most recently updated first.
        std::sort(hits.begin(), hits.begin() + count,
                  [](const ChannelHit& a, const ChannelHit& b) { return a.time > b.time; });
        // Tells whether the list exists, not whether it has hits. A list with empty slots only
        // gives true with a count of 0, and the page then shows the headings without rows.
        return found;
    }
};

// Expects the hits already in display order and writes them as they come. The channel ID goes into
// the play links, and upstream only decides which row gets the star.
void writeHitTable(HtmlWriter& page, const UniqueId& channelId, const HitsView& view, const HostAddr& upstream, NodeContext& node)
{
    UniqueId::Text id(channelId);
    uint32_t now = node.sys.getTime();
    page.openElement("table align=\"center\"");
    headerRow(page, {" ", "<b>IP:Port</b>", "<b>Hops</b>", "<b>Listeners</b>", "<b>Uptime</b>", "<b>Skips</b>",
                     "<b>Push</b>", "<b>Busy</b>", "<b>Stable</b>", "<b>Agent</b>", "<b>Update</b>"});
    for (int32_t i = 0; i < view.count; ++i) {
        const ChannelHit& hit = view.hits[size_t(i)];
        AddressText host(hit.host);
        page.row(i);
        // An unset upstream marks no row, which is what the caller relies on for a channel without
        // a local slot.
        cell(page, upstream.isSet() && hit.host == upstream ? "*" : "");
        if (hit.firewalled) {
            cell(page, host.text);
        } else {
            // The host goes into the ip argument, so each row's link plays the same channel from a
            // different host.
            char address[96];
            snprintf(address, sizeof address, "velmoray://pls/%s?ip=%s", id.text, host.text);
            page.openElement("td");
            page.link(address, host.text);
            page.closeElement();
        }
        page.tag("td", "%u", hit.hops);
        numberCell(page, hit.listeners);
        FixedString uptime;
        // This uptime is a duration reported by the hit, so it is shown as it is, unlike the
        // update time below, which is a moment and is subtracted from now.
        uptime.setDuration(hit.uptime);
        cell(page, uptime.text());
        page.tag("td", "%u", hit.skips);
        cell(page, hit.firewalled ? "Yes" : "No");
        cell(page, hit.busy ? "Yes" : "No");
        cell(page, hit.stable ? "Yes" : "No");
        if (hit.agent[0])
            htmlCell(page, hit.agent);
        else
            cell(page, "-");
        FixedString updated("-");
        // Both conditions are needed: the first leaves out hits that carry no time, the second
        // keeps the unsigned subtraction from wrapping.
        if (hit.time && now > hit.time) updated.setDuration(now - hit.time);
        cell(page, updated.text());
        page.closeElement();
    }
    page.closeElement();  // table
}

}  // namespace

void writeChannelInfoPage(AdminContext& ctx, const UniqueId& id, bool relayed)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    page.refresh = node.settings.refreshHTML;
    writePageStart(ctx, menuNone);

    ChannelView live;
    bool haveLive = false;
    // The two sources exclude each other: with relayed set only this node's slots are searched,
    // otherwise only the hit-list table.
    if (relayed) {
        Channel* ch = node.channels.channelById(id);
        haveLive = ch && live.read(*ch);
    }
    HitsView hits;
    ChannelInfo listed;
    bool haveList = false;
    if (haveLive) {
        // Both the description and the later star come from this one copy, so they agree even if
        // the slot changes while the page is being written.
        writeChannelInfo(page, live.info, &live, node);
        haveList = hits.read(node, id);
    } else if (!relayed && node.channels.hitLists().hitListById(id, &listed)) {
        writeChannelInfo(page, listed, nullptr, node);
        // A second visit to the table. The list may have gone since hitListById copied its
        // description, and then the page ends after the description.
        haveList = hits.read(node, id);
    }
    if (haveList) {
        page.tag("br");
        writeHitTable(page, id, hits, haveLive ? live.upstream : HostAddr(), node);
    }

    writePageEnd(ctx);
}

// ---- The compact channel list --------------------------------------------------

void writeCompactChannelsPage(AdminContext& ctx, const char* filterText, const char* filterField, bool stopped)
{
    NodeContext& node = ctx.node;
    HtmlWriter& page = ctx.page;
    ServentManager& sm = node.settings;
    HitListTable& table = node.channels.hitLists();
    // Null counts as empty from here on, since the comparisons and the text handling below need
    // real strings.
    if (!filterText) filterText = "";
    if (!filterField) filterField = "";

    ChannelInfo terms;
    // Also the field name the form sends back. An unknown or empty filterField thus falls back to
    // name in the search and in the form alike.
    const char* field = "name";
    if (!std::strcmp(filterField, "genre")) {
        field = "genre";
        terms.genre.set(filterText);
    } else if (!std::strcmp(filterField, "bitrate")) {
        field = "bitrate";
        terms.bitrate = textToInt(filterText);
    } else {
        terms.name.set(filterText);
    }

    ListKeys lists;
    int32_t known = 0;
    table.forEachHitList([&](const HitList& list) {
        // Counts every list before the filter is applied, as the total in "Displayed 5 out of 40
        // channels" and as the measure of how full the table is.
        ++known;
        if (list.isAvailable() && list.info.match(terms)) lists.add(list, 0, list.info.name.text());
    });
    // Always by name from A to Z; this page offers no other order.
    lists.sort(true, false);

    // The page keeps reloading only while the search runs and the table still has room for new
    // lists. The decision needs the full count and must be made before the page header is written,
    // so the table is walked before any output.
    if (!stopped && known < maxListed) page.refresh = sm.refreshHTML;
    // Uses the bare page header and not writePageStart, so there is no menu bar, and the update
    // notice and root message have to be written here.
    writePageHeader(ctx.out, page);

    if (sm.updateURL[0]) {
        page.openElement("div align=\"center\"");
        page.tag("font color=\"#FF0000\"", "%s", "<b>! Attention !</b>");
        page.closeElement();
        page.openElement("div align=\"center\"");
        page.openElement("b");
        page.link("/admin?cmd=upgrade", "Click here to update your client", true);
        page.closeElement();
        page.closeElement();
    }
    // Kept in a named variable because its text is used twice, first for the test and then for the
    // output.
    HtmlText rootMsg(sm.rootMsg);
    if (rootMsg.text()[0]) {
        page.openElement("div align=\"center\"");
        page.openElement("b", rootMsg.text());
        page.closeElement();
        page.closeElement();
    }

    page.openElement("form method=\"get\" action=\"/admin?\"");
    writeHiddenField(page, "page", "winamp-chans");
    HtmlText wildcard(filterText);
    // The filter travels as wildcard and type in both states. While the search runs they are
    // hidden fields, so stopping it keeps the filter; once stopped, the same two become a text
    // field and a list that can be edited.
    if (!stopped) {
        page.tag("input name=\"stop\" type=\"submit\" value=\"Stop Search\"");
        page.writeFormattedElement("input name=\"wildcard\" type=\"hidden\" value=\"%s\"", wildcard.text());
        writeHiddenField(page, "type", field);
    } else {
        page.openElement("select name=\"type\"");
        const char* const values[] = {"name", "genre", "bitrate"};
        const char* const labels[] = {"Name", "Genre", "BitRate"};
        // The bound is the length of both arrays. The field in use is marked as selected, so a new
        // search starts from the current filter.
        for (size_t i = 0; i < 3; ++i) {
            page.openFormattedElement("option value=\"%s\"%s", values[i],
                                      !std::strcmp(values[i], field) ? " selected=\"1\"" : "");
            page.text(labels[i]);
            page.closeElement();
        }
        page.closeElement();
        page.writeFormattedElement("input name=\"wildcard\" type=\"text\" value=\"%s\"", wildcard.text());
        page.tag("input name=\"search\" type=\"submit\" value=\"Search\"");
    }
    page.closeElement();  // form

    page.openElement("table width=\"100%\"");
    page.openElement("tr bgcolor=\"#cccccc\"");
    page.tag("td width=\"5%\"", "%s", "<b><font size=\"-1\">Play</font></b>");
    page.tag("td width=\"95%\"", "%s", "<b><font size=\"-1\">Velmoray Channel</font></b>");
    page.closeElement();
    int32_t shown = 0;
    ListView list;
    for (int32_t i = 0; i < lists.count; ++i) {
        // A list that left the table after the sort is skipped and not counted in shown.
        if (!list.read(node, lists.at(i).id)) continue;
        UniqueId::Text id(list.info.id);
        page.row(shown++);
        page.tag("td", "<font face=\"Webdings\" size=\"+2\"><a href=\"/pls/%s\">U</a></font>", id.text);
        // The four HtmlText temporaries live until tag has returned, so all their pointers are
        // valid together in this one call.
        page.tag("td", "<font size=\"-1\"><b>%s</b><br>%s %d kb/s - (%s) [%s-%s]</font>", HtmlText(list.info.name).text(),
                 getTypeName(list.info.contentType), list.info.bitrate, HtmlText(list.info.genre).text(),
                 HtmlText(list.info.track.artist).text(), HtmlText(list.info.track.title).text());
        page.closeElement();
    }
    page.closeElement();  // table

    // The numbers appear only once the search has stopped. With 40 lists known and 5 rows written
    // the line reads 5 out of 40, whether the others failed the filter, were not available or had
    // gone.
    if (!stopped)
        page.tag("b", "%s", "Searching...");
    else
        page.tag("b", "<font size=\"-1\">Displayed %d out of %d channels.</font>", shown, known);

    writePageEnd(ctx);
}
