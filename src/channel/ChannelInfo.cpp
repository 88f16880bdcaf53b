/*
 * Fills, merges, compares and writes out channel descriptions. Text enters from XML through
 * readText, which unescapes it to plain, and leaves through attrValue, which escapes it again, so
 * the members hold unescaped text in between. A description read from a hit reaches a local
 * channel through update, while match tests one description against another used as a query. Zero,
 * empty and UNKNOWN mean "not set" throughout, and both update and match depend on that.
 */
#include "channel/ChannelInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/TextUtil.h"
#include "formats/XmlNode.h"

namespace {

// Decoded from the kind it is stored in (a title update keeps its title URL-escaped),
// then escaped for the attribute whatever that kind claimed.
FixedString attrValue(const FixedString& text) { return xmlAttributeValue(text.recoded(StringKind::Plain).text()); }

// Replaces out with the attribute's value, unescaped, when the attribute is present.
void readText(const XmlNode& element, const char* attr, FixedString& out)
{
    // An attribute that is present but empty still replaces the old value; only an absent one
    // leaves it alone.
    const char* value = element.getAttr(attr);
    if (!value) return;
    out.set(value, StringKind::Html);
    out.recode(StringKind::Plain);
}

const XmlNode* childNamed(const XmlNode& element, const char* name)
{
    // Looks at direct children only, ignoring case, and gives the first of that name or null.
    for (const XmlNode* c = element.child(); c; c = c->sibling())
        if (strcasecmp(c->getName(), name) == 0) return c;
    return nullptr;
}

void clearPlain(FixedString& text) { text.set("", StringKind::Plain); }

}  // namespace

void TrackInfo::clear()
{
    clearPlain(contact);
    clearPlain(title);
    clearPlain(artist);
    clearPlain(album);
    clearPlain(genre);
}

void ChannelInfo::init()
{
    clearPlain(name);
    id.clear();
    bitrate = 0;
    contentType = ContentType::UNKNOWN;
    sourceProtocol = SourceProtocol::UNKNOWN;
    playStartTime = 0;
    skips = 0;
    playing = 0;
    track.clear();
    clearPlain(desc);
    clearPlain(genre);
    clearPlain(url);
    clearPlain(comment);
}

void ChannelInfo::setIdOrName(const char* text)
{
    init();
    if (!text) return;
    id.fromText(text);
    // Text that leaves the identifier zero is kept as a name instead. Null text has already
    // returned with the record empty.
    if (!id.isNonZero()) name.set(text, StringKind::Plain);
}

uint32_t ChannelInfo::getUptime(uint32_t now, int32_t maxUptime) const
{
    if (playStartTime == 0) return 0;
    uint32_t uptime = now - playStartTime;
    // The cap hides how long a broadcast has really run.
    uint32_t cap = maxUptime > 0 ? uint32_t(maxUptime) : 0;
    // With a start at 1000 and now at 5000 the uptime is 4000; a maxUptime of 3600 reports 3600,
    // and 0 or a negative limit reports the full 4000.
    if (cap && uptime > cap) return cap;
    return uptime;
}

void ChannelInfo::update(const ChannelInfo& other)
{
    if (other.name.isEmpty()) return;
    // Only a description whose type is still unknown takes the basic facts; an
    // established one keeps its name and bitrate.
    if (contentType == ContentType::UNKNOWN) {
        bitrate = other.bitrate;
        contentType = other.contentType;
        name = other.name;
    }
    // These are replaced even by empty values, so an announcement without a comment clears the old
    // one.
    track = other.track;
    comment = other.comment;
    genre = other.genre;
    url = other.url;
}

bool ChannelInfo::match(const ChannelInfo& query) const
{
    // The playing state is a filter, not one of the alternatives below: a mismatch rejects the
    // channel whatever else agrees.
    if (query.playing != 0 && query.playing != playing) return false;

    // Remembers that a set criterion disagreed, so that a query with no criteria can be told from
    // one where none matched. A query for bitrate 128 and a given type, put to a 64 kbit/s channel
    // of that type, fails on bitrate but returns true on type.
    bool failed = false;
    if (query.bitrate != 0) {
        if (query.bitrate == bitrate) return true;
        failed = true;
    }
    if (query.id.isNonZero()) {
        if (query.id == id) return true;
        failed = true;
    }
    if (query.contentType != ContentType::UNKNOWN) {
        if (query.contentType == contentType) return true;
        failed = true;
    }
    if (!query.name.isEmpty()) {
        if (findNoCase(name.text(), query.name.text())) return true;
        failed = true;
    }
    // The last criterion decides alone, since an earlier match would have returned already.
    if (!query.genre.isEmpty()) return findNoCase(genre.text(), query.genre.text()) != nullptr;
    return !failed;
}

std::unique_ptr<XmlNode> ChannelInfo::makeChannelElement(uint32_t uptime) const
{
    char idText[UniqueId::textCapacity];
    id.toText(idText, sizeof idText);
    // The temporaries made by attrValue live until the end of this full expression, so their text
    // pointers remain valid while the node is being built.
    return std::unique_ptr<XmlNode>(new XmlNode(
        "channel name=\"%s\" id=\"%s\" bitrate=\"%d\" type=\"%s\" genre=\"%s\" desc=\"%s\" url=\"%s\" "
        "uptime=\"%d\" comment=\"%s\" skips=\"%d\"",
        attrValue(name).text(), idText, bitrate, getTypeName(contentType), attrValue(genre).text(),
        attrValue(desc).text(), attrValue(url).text(), int32_t(uptime), attrValue(comment).text(),
        int32_t(skips)));
}

std::unique_ptr<XmlNode> ChannelInfo::makeTrackElement() const
{
    return std::unique_ptr<XmlNode>(new XmlNode(
        "track title=\"%s\" artist=\"%s\" album=\"%s\" genre=\"%s\" contact=\"%s\"", attrValue(track.title).text(),
        attrValue(track.artist).text(), attrValue(track.album).text(), attrValue(track.genre).text(),
        attrValue(track.contact).text()));
}

std::unique_ptr<XmlNode> ChannelInfo::makeQueryElement() const
{
    // Three escaped values of at most 251 characters each, and their names.
    char text[1024] = "";
    size_t used = 0;
    auto add = [&](const char* attr, const char* value) {
        // snprintf returns the length it wanted, not what fitted, so the advance is clamped. With
        // used at 1000 and 50 characters wanted, used moves by 23 to 1023, leaving room for just
        // the terminator.
        int n = snprintf(text + used, sizeof text - used, " %s=\"%s\"", attr, value);
        if (n > 0) used += std::min(size_t(n), sizeof text - 1 - used);
    };
    if (!name.isEmpty()) add("name", attrValue(name).text());
    if (!genre.isEmpty()) add("genre", attrValue(genre).text());
    if (id.isNonZero()) {
        char idText[UniqueId::textCapacity];
        id.toText(idText, sizeof idText);
        add("id", idText);
    }
    // The text is passed as an argument, not as the format, so a percent sign in a channel name is
    // not taken for a conversion.
    return std::unique_ptr<XmlNode>(new XmlNode("channel %s", text));
}

std::unique_ptr<XmlNode> ChannelInfo::makeRelayChannelElement(uint32_t uptime, int32_t listeners, int32_t relays,
                                                              int32_t hosts, ChannelStatus status) const
{
    std::unique_ptr<XmlNode> element = makeChannelElement(uptime);
    element->addChild(std::unique_ptr<XmlNode>(new XmlNode("relay listeners=\"%d\" relays=\"%d\" hosts=\"%d\" status=\"%s\"",
                                                           listeners, relays, hosts, getStatusName(status))));
    element->addChild(makeTrackElement());
    return element;
}

void ChannelInfo::readFromElement(const XmlNode& element)
{
    readText(element, "name", name);
    readText(element, "genre", genre);
    readText(element, "url", url);
    readText(element, "desc", desc);
    readText(element, "comment", comment);

    // A rate of 0 means unspecified and does not overwrite a known bitrate.
    int32_t rate = element.getAttrInt("bitrate");
    if (rate != 0) bitrate = rate;

    const char* type = element.getAttr("type");
    if (type && *type) contentType = getTypeFromName(type);

    const char* idText = element.getAttr("id");
    if (idText && *idText) id.fromText(idText);

    if (const XmlNode* trackElement = childNamed(element, "track")) readTrackElement(*trackElement);
}

void ChannelInfo::initFromXml(const XmlNode& element)
{
    init();
    readFromElement(element);
}

void ChannelInfo::readTrackElement(const XmlNode& element)
{
    // Unlike the channel's attributes, the track is replaced as a whole: one missing from the
    // element ends up empty, so no old artist stays beside a new title.
    track.clear();
    readText(element, "title", track.title);
    readText(element, "contact", track.contact);
    readText(element, "artist", track.artist);
    readText(element, "album", track.album);
    readText(element, "genre", track.genre);
}
