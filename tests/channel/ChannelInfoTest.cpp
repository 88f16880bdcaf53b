/*
 * Checks the ChannelInfo record: how it fills itself from a typed query, merges another record,
 * answers a search, and turns into XML and back. Data leaves the record through makeChannelElement
 * and makeTrackElement, which the caller joins, and returns through initFromXml or
 * readFromElement; throughText puts real document text between the two. The fixture supplies a
 * fake clock and the settings, because uptime is worked out from values the record does not hold.
 * The tests share no records, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "settings/ChannelSettings.h"
#include "core/BufferStream.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "support/FakeServices.h"

namespace {

// Thirty-two hexadecimal digits, the form that setIdOrName takes for an identifier. The letters
// are upper case because the tests compare written id attributes with this text character by
// character.
const char* const idText = "0123456789ABCDEF0123456789ABCDEF";

UniqueId idFrom(const char* text)
{
    UniqueId id;
    id.fromText(text);
    return id;
}

// Writes the element as a document and parses it again, as a peer would.
std::unique_ptr<XmlDocument> throughText(std::unique_ptr<XmlNode> element, std::string* text = nullptr)
{
    XmlDocument out;
    out.setRoot(std::move(element));
    // Being static, the buffer stays off the stack, but each call overwrites the text of the one
    // before. A caller who wants to look at the text therefore gets a copy of its own.
    static char buffer[65536];
    BufferStream stream(buffer, sizeof buffer);
    out.write(stream);
    if (text) *text = std::string(buffer, size_t(stream.pos));
    // Bounded by what was just written, not by the buffer size, so the parser cannot run on into
    // the remains of a longer document from an earlier call.
    BufferStream in(buffer, stream.pos);
    auto doc = std::make_unique<XmlDocument>();
    doc->read(in);
    return doc;
}

class ChannelInfoTest : public ::testing::Test {
protected:
    // The uptime a channel element reports: now, under the settings' cap.
    uint32_t uptimeOf(const ChannelInfo& info) { return info.getUptime(fake.getTime(), settings.maxUptime); }

    // Has to stay above settings, which is built from it: members are constructed in the order of
    // their declaration.
    FakeServices fake;
    ChannelSettings settings{fake};
};

}  // namespace

TEST_F(ChannelInfoTest, NewRecordIsEmpty)
{
    ChannelInfo info;
    EXPECT_TRUE(info.name.isEmpty());
    EXPECT_FALSE(info.id.isNonZero());
    EXPECT_EQ(info.contentType, ContentType::UNKNOWN);
    EXPECT_EQ(info.name.kind, StringKind::Plain);
    EXPECT_EQ(info.track.title.kind, StringKind::Plain);
}

TEST_F(ChannelInfoTest, SetIdOrNameTellsIdentifiersFromNames)
{
    ChannelInfo info;
    // A leftover value shows that setIdOrName resets the whole record and does not just fill in
    // one field: the 128 must be 0 afterwards.
    info.bitrate = 128;
    info.setIdOrName(idText);
    EXPECT_EQ(info.id, idFrom(idText));
    EXPECT_TRUE(info.name.isEmpty());
    EXPECT_EQ(info.bitrate, 0);

    // The same record is used again, so the identifier from the first call has to disappear when
    // plain text arrives.
    info.setIdOrName("Jazz Radio");
    EXPECT_FALSE(info.id.isNonZero());
    EXPECT_STREQ(info.name.text(), "Jazz Radio");

    // A name that is too long is cut, not refused: of 300 characters, 255 remain.
    std::string longName(300, 'n');
    info.setIdOrName(longName.c_str());
    EXPECT_EQ(std::strlen(info.name.text()), 255u);
}

TEST_F(ChannelInfoTest, UptimeIsCappedByMaxUptime)
{
    ChannelInfo info;
    // Without a start time the uptime is 0, not the full value of the clock.
    EXPECT_EQ(uptimeOf(info), 0u);
    info.playStartTime = fake.getTime() - 7200;
    EXPECT_EQ(uptimeOf(info), 7200u);
    // The two caps lie on either side of the real 7200 seconds: 3600 cuts the result, while 9000
    // leaves it as it is.
    settings.maxUptime = 3600;
    EXPECT_EQ(uptimeOf(info), 3600u);
    settings.maxUptime = 9000;
    EXPECT_EQ(uptimeOf(info), 7200u);
}

TEST_F(ChannelInfoTest, UpdateFromEmptyNameChangesNothing)
{
    ChannelInfo info, other;
    info.genre.set("jazz");
    // Genre and bitrate are filled in but the name is not. The name alone decides whether update
    // takes anything, so neither value may get through.
    other.genre.set("rock");
    other.bitrate = 64;
    info.update(other);
    EXPECT_STREQ(info.genre.text(), "jazz");
    EXPECT_EQ(info.bitrate, 0);
}

TEST_F(ChannelInfoTest, UpdateTakesBasicsOnlyWhileTypeIsUnknown)
{
    ChannelInfo other;
    other.name.set("New");
    other.bitrate = 64;
    other.contentType = ContentType::OGG;
    other.id = idFrom(idText);
    other.desc.set("other desc");
    other.genre.set("rock");
    other.url.set("http://example.org/");
    other.comment.set("hello");
    other.track.title.set("Song");
    other.track.artist.set("Band");
    other.skips = 9;
    other.playing = 1;

    ChannelInfo fresh;
    // The type of a new record is UNKNOWN, which lets update take the name, bitrate and type along
    // with the rest.
    fresh.update(other);
    EXPECT_STREQ(fresh.name.text(), "New");
    EXPECT_EQ(fresh.bitrate, 64);
    EXPECT_EQ(fresh.contentType, ContentType::OGG);

    ChannelInfo known;
    known.name.set("Old");
    known.bitrate = 128;
    known.contentType = ContentType::MP3;
    known.desc.set("mine");
    // The other record has no album. The track is taken over as a whole, so this old album must be
    // emptied and not left beside the new title and artist.
    known.track.album.set("Stale album");
    known.update(other);
    EXPECT_STREQ(known.name.text(), "Old");
    EXPECT_EQ(known.bitrate, 128);
    EXPECT_EQ(known.contentType, ContentType::MP3);
    EXPECT_STREQ(known.genre.text(), "rock");
    EXPECT_STREQ(known.url.text(), "http://example.org/");
    EXPECT_STREQ(known.comment.text(), "hello");
    EXPECT_STREQ(known.track.title.text(), "Song");
    EXPECT_STREQ(known.track.artist.text(), "Band");
    EXPECT_TRUE(known.track.album.isEmpty());
    // Never taken over: identifier, description, counters, playing.
    EXPECT_FALSE(known.id.isNonZero());
    EXPECT_STREQ(known.desc.text(), "mine");
    EXPECT_EQ(known.skips, 0u);
    EXPECT_EQ(known.playing, 0);
}

TEST_F(ChannelInfoTest, MatchAcceptsAnySetCriterionThatAgrees)
{
    // Each candidate gets the same identifier, which counts only for a query that sets one. In the
    // other rows it must not influence the result.
    auto channel = [](const char* name, const char* genre, int32_t bitrate, ContentType type, int32_t playing) {
        ChannelInfo c;
        c.name.set(name);
        c.genre.set(genre);
        c.bitrate = bitrate;
        c.contentType = type;
        c.playing = playing;
        c.id = idFrom(idText);
        return c;
    };
    ChannelInfo jazzRock;
    jazzRock.name.set("jazz");
    jazzRock.genre.set("rock");
    ChannelInfo byBitrate;
    byBitrate.bitrate = 128;
    ChannelInfo byId;
    byId.id = idFrom(idText);
    ChannelInfo byType;
    byType.contentType = ContentType::OGG;
    ChannelInfo playingOnly;
    playingOnly.playing = 1;
    // A copy of the name and genre query with the playing flag added, so the last row of the table
    // differs from the first ones in that demand.
    ChannelInfo playingJazz = jazzRock;
    playingJazz.playing = 1;
    ChannelInfo empty;

    // The query is a pointer so that several rows can share one record; the records above outlive
    // the table.
    struct Case {
        const char* what;
        ChannelInfo candidate;
        const ChannelInfo* query;
        bool expected;
    };
    // Criteria that are set are joined by "or": "Metal" fails the name "jazz", yet "Hard Rock"
    // contains "rock" and the row matches. Texts are compared as substrings without regard to
    // case. Playing is different, since it is a condition on top: in the last row name and genre
    // both agree, but the candidate is idle and is turned down.
    const Case cases[] = {
        {"name contains query, any genre", channel("Smooth JAZZ FM", "pop", 0, ContentType::MP3, 0), &jazzRock, true},
        {"other name, genre contains query", channel("Metal", "Hard Rock", 0, ContentType::MP3, 0), &jazzRock, true},
        {"other name, other genre", channel("Metal", "Pop", 0, ContentType::MP3, 0), &jazzRock, false},
        {"bitrate agrees", channel("x", "", 128, ContentType::MP3, 0), &byBitrate, true},
        {"bitrate differs", channel("x", "", 64, ContentType::MP3, 0), &byBitrate, false},
        {"identifier agrees", channel("x", "", 64, ContentType::MP3, 0), &byId, true},
        {"type agrees", channel("x", "", 64, ContentType::OGG, 0), &byType, true},
        {"type differs", channel("x", "", 64, ContentType::MP3, 0), &byType, false},
        {"empty query", channel("x", "", 0, ContentType::UNKNOWN, 0), &empty, true},
        {"playing query, candidate playing", channel("x", "", 0, ContentType::MP3, 1), &playingOnly, true},
        {"playing query, candidate idle", channel("x", "", 0, ContentType::MP3, 0), &playingOnly, false},
        {"playing query, everything else agrees", channel("jazz", "rock", 0, ContentType::MP3, 0), &playingJazz, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.candidate.match(*c.query), c.expected) << c.what;

    // A failed criterion before a matching one does not spoil the match.
    ChannelInfo mixed;
    // Bitrate 32 against 128 fails, then "ROCK" is found in "rock" and the answer is yes. The
    // second candidate has no genre, so nothing agrees and the answer is no.
    mixed.bitrate = 32;
    mixed.genre.set("ROCK");
    EXPECT_TRUE(channel("x", "rock", 128, ContentType::MP3, 0).match(mixed));
    EXPECT_FALSE(channel("x", "", 128, ContentType::MP3, 0).match(mixed));
}

TEST_F(ChannelInfoTest, ChannelElementCarriesEveryAttributeInOrder)
{
    ChannelInfo info;
    info.name.set("Jazz");
    info.id = idFrom(idText);
    info.bitrate = 128;
    info.contentType = ContentType::OGG;
    info.genre.set("Swing");
    info.desc.set("Live");
    info.url.set("www");
    info.comment.set("hi");
    info.skips = 3;
    // Started 42 seconds before the fake clock's present time, which gives the "42" expected for
    // uptime below.
    info.playStartTime = fake.getTime() - 42;
    std::unique_ptr<XmlNode> e = info.makeChannelElement(uptimeOf(info));
    EXPECT_STREQ(e->getName(), "channel");
    // Names and values are paired by position and compared by index, so a new attribute has to be
    // added to both arrays at the place where it is written.
    const char* names[] = {"name", "id", "bitrate", "type", "genre", "desc", "url", "uptime", "comment", "skips"};
    const char* values[] = {"Jazz", idText, "128", "OGG", "Swing", "Live", "www", "42", "hi", "3"};
    // Stops the test on a wrong count, because the loop below asks for ten attributes by index.
    ASSERT_EQ(e->attrCount(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(e->attrName(i), names[i]);
        EXPECT_STREQ(e->attrValue(i), values[i]) << names[i];
    }
    // The track is not part of the channel element; a caller who wants it adds the result of
    // makeTrackElement as a child.
    EXPECT_EQ(e->child(), nullptr);

    std::unique_ptr<XmlNode> t = info.makeTrackElement();
    EXPECT_STREQ(t->getName(), "track");
    const char* trackNames[] = {"title", "artist", "album", "genre", "contact"};
    // No track field was set in this record, yet all five attributes are present. Unlike a query
    // element, a track element also writes empty values.
    ASSERT_EQ(t->attrCount(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(t->attrName(i), trackNames[i]);
}

TEST_F(ChannelInfoTest, QueryElementHoldsOnlyWhatIsSet)
{
    ChannelInfo query;
    std::unique_ptr<XmlNode> none = query.makeQueryElement();
    EXPECT_STREQ(none->getName(), "channel");
    EXPECT_EQ(none->attrCount(), 0);

    query.id = idFrom(idText);
    query.genre.set("rock");
    query.name.set("a b");
    // Set on purpose although it must not appear: the query element carries name, genre and
    // identifier, so the count below is 3 and not 4.
    query.bitrate = 128;
    std::unique_ptr<XmlNode> all = query.makeQueryElement();
    ASSERT_EQ(all->attrCount(), 3);
    EXPECT_STREQ(all->attrName(0), "name");
    // attrValue returns the stored, escaped form, in which a space is a character reference.
    // initFromXml decodes it, which is why the record read below has "a b" again.
    EXPECT_STREQ(all->attrValue(0), "a&#x20;b");
    EXPECT_STREQ(all->attrName(1), "genre");
    EXPECT_STREQ(all->attrName(2), "id");
    EXPECT_STREQ(all->attrValue(2), idText);
    EXPECT_EQ(all->child(), nullptr);

    ChannelInfo read;
    read.initFromXml(*all);
    EXPECT_STREQ(read.name.text(), "a b");
    EXPECT_EQ(read.id, query.id);
}

TEST_F(ChannelInfoTest, MarkupInValuesCannotEscapeTheirAttribute)
{
    // Closes its attribute, adds another, ends the element and opens new ones. The "&amp;" inside
    // checks for double decoding: it must come back as those five characters and not as a single
    // ampersand.
    const char* hostile = "x\" evil=\"1\"/><script>alert('&amp;')</script><y a=\"";
    ChannelInfo info;
    info.name.set(hostile);
    info.genre.set("<b>&");
    info.desc.set("\"");
    info.url.set("'");
    // Conversion specifiers would be changed or acted on if a value were ever used as a printf
    // format; they have to come through as ordinary text.
    info.comment.set("%s%n");
    info.track.title.set(hostile);
    info.track.contact.set("</track>");
    info.id = idFrom(idText);

    std::unique_ptr<XmlNode> element = info.makeChannelElement(uptimeOf(info));
    element->addChild(info.makeTrackElement());
    std::string text;
    std::unique_ptr<XmlDocument> doc = throughText(std::move(element), &text);
    // Looks at the raw text before the parsed tree: both patterns can occur only if a bracket or
    // quote was written without being escaped.
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_EQ(text.find("evil=\""), std::string::npos);

    XmlNode* root = doc->root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), "channel");
    // The counts show that the structure held: ten attributes on the channel, five on the track
    // and no further sibling, although one value contains a closing track tag.
    EXPECT_EQ(root->attrCount(), 10);
    EXPECT_EQ(root->getAttr("evil"), nullptr);
    ASSERT_NE(root->child(), nullptr);
    EXPECT_EQ(root->child()->attrCount(), 5);
    EXPECT_EQ(root->child()->sibling(), nullptr);

    ChannelInfo back;
    back.initFromXml(*root);
    EXPECT_STREQ(back.name.text(), hostile);
    EXPECT_STREQ(back.genre.text(), "<b>&");
    EXPECT_STREQ(back.desc.text(), "\"");
    EXPECT_STREQ(back.url.text(), "'");
    EXPECT_STREQ(back.comment.text(), "%s%n");
    EXPECT_STREQ(back.track.title.text(), hostile);
    EXPECT_STREQ(back.track.contact.text(), "</track>");

    // Queries are built by a method of their own, so its escaping is checked separately. Two
    // fields are set and two attributes must result.
    ChannelInfo query;
    query.name.set(hostile);
    query.genre.set("\" x=\"");
    std::unique_ptr<XmlNode> q = query.makeQueryElement();
    EXPECT_EQ(q->attrCount(), 2);
}

TEST_F(ChannelInfoTest, RoundTripThroughADocument)
{
    ChannelInfo info;
    info.name.set("Night Jazz");
    info.id = idFrom(idText);
    // Fields are given values that differ from those of a new record, so an attribute lost on the
    // way shows up as a mismatch.
    info.bitrate = 96;
    info.contentType = ContentType::WMA;
    info.genre.set("Jazz");
    info.desc.set("All night long");
    info.url.set("http://example.org/jazz");
    info.comment.set("Welcome");
    info.track.title.set("So What");
    info.track.artist.set("Miles Davis");
    info.track.album.set("Kind of Blue");
    info.track.genre.set("Modal");
    info.track.contact.set("mailto:dj@example.org");
    std::unique_ptr<XmlNode> element = info.makeChannelElement(uptimeOf(info));
    element->addChild(info.makeTrackElement());
    std::unique_ptr<XmlDocument> doc = throughText(std::move(element));

    ChannelInfo back;
    back.initFromXml(*doc->root());
    EXPECT_STREQ(back.name.text(), "Night Jazz");
    // Reading undoes the escaping, so the record holds plain text again and can be written once
    // more without being escaped twice.
    EXPECT_EQ(back.name.kind, StringKind::Plain);
    EXPECT_EQ(back.id, info.id);
    EXPECT_EQ(back.bitrate, 96);
    EXPECT_EQ(back.contentType, ContentType::WMA);
    EXPECT_STREQ(back.genre.text(), "Jazz");
    EXPECT_STREQ(back.desc.text(), "All night long");
    EXPECT_STREQ(back.url.text(), "http://example.org/jazz");
    EXPECT_STREQ(back.comment.text(), "Welcome");
    EXPECT_STREQ(back.track.title.text(), "So What");
    EXPECT_STREQ(back.track.artist.text(), "Miles Davis");
    EXPECT_STREQ(back.track.album.text(), "Kind of Blue");
    EXPECT_STREQ(back.track.genre.text(), "Modal");
    EXPECT_STREQ(back.track.contact.text(), "mailto:dj@example.org");
}

TEST_F(ChannelInfoTest, ReadingLeavesAbsentAttributesAlone)
{
    ChannelInfo info;
    info.id = idFrom(idText);
    info.bitrate = 128;
    info.contentType = ContentType::MP3;
    info.genre.set("Jazz");
    info.desc.set("desc");
    info.track.artist.set("Someone");

    // A bitrate of 0, an empty type and an empty identifier count as absent, so the old values
    // stay; only the name carries something new.
    XmlNode onlyName("channel name=\"Renamed\" bitrate=\"0\" type=\"\" id=\"\"");
    info.readFromElement(onlyName);
    EXPECT_STREQ(info.name.text(), "Renamed");
    EXPECT_EQ(info.bitrate, 128);
    EXPECT_EQ(info.contentType, ContentType::MP3);
    EXPECT_EQ(info.id, idFrom(idText));
    EXPECT_STREQ(info.genre.text(), "Jazz");
    EXPECT_STREQ(info.desc.text(), "desc");
    EXPECT_STREQ(info.track.artist.text(), "Someone");  // no track child: track untouched

    // The type name is recognised in lower case too, although it is written as "OGG".
    XmlNode withTrack("channel type=\"ogg\"");
    // Once a track child is present it replaces the whole track: "Someone" from above must go,
    // even though this element does not mention an artist.
    withTrack.addChild(std::make_unique<XmlNode>("track title=\"Only\""));
    info.readFromElement(withTrack);
    EXPECT_EQ(info.contentType, ContentType::OGG);
    EXPECT_STREQ(info.track.title.text(), "Only");
    EXPECT_TRUE(info.track.artist.isEmpty());
    EXPECT_TRUE(info.track.album.isEmpty());
    EXPECT_TRUE(info.track.genre.isEmpty());
    EXPECT_TRUE(info.track.contact.isEmpty());
}

TEST_F(ChannelInfoTest, LongValuesAreCutOnReading)
{
    // Far longer than a FixedString can hold, so each of the three values read below has to be
    // shortened.
    std::string longName(1000, 'a');
    std::string tag = "channel name=\"" + longName + "\" genre=\"" + longName + "\"";
    std::unique_ptr<XmlNode> element = XmlNode::fromText(tag.c_str());
    XmlNode* track = element->addChild(XmlNode::fromText(("track title=\"" + longName + "\"").c_str()));
    ASSERT_NE(track, nullptr);
    ChannelInfo info;
    info.readFromElement(*element);
    // The exact cut is left open between 201 characters and the capacity. The last check demands
    // that what remains is the unchanged beginning of the original, so a cut may drop characters
    // only at the end.
    for (const FixedString* s : {&info.name, &info.genre, &info.track.title}) {
        size_t n = std::strlen(s->text());
        EXPECT_GT(n, 200u);
        EXPECT_LE(n, size_t(FixedString::capacity));
        EXPECT_EQ(longName.compare(0, n, s->text()), 0);
    }
}
