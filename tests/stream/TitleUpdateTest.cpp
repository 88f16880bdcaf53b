// A Shoutcast title update keeps its texts URL-escaped, as they arrived; every
// output that carries them converts them from that kind.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/ChanPacket.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/BufferStream.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "stream/IcyMetadata.h"
#include "stream/TitleUpdate.h"
#include "support/ServentTestBed.h"

namespace {

// Gives "<absent>" when the node is null or lacks the attribute, so a failed comparison prints a
// readable value and no string is built from a null pointer. Otherwise the value is taken as
// HTML-escaped and recoded to plain, which lets callers compare with the text a reader would see.
std::string plainAttr(const XmlNode* node, const char* name)
{
    const char* value = node ? node->getAttr(name) : nullptr;
    if (!value) return "<absent>";
    FixedString text(value, StringKind::Html);
    text.recode(StringKind::Plain);
    return text.text();
}

class TitleUpdateTest : public ::testing::Test {
protected:
    TitleUpdateTest() : bed(std::make_unique<NoThreadServices>()) {}
    ~TitleUpdateTest() override
    {
        // Runs before the bed member is destroyed, so the manager still exists while its slots are
        // reset. The loop covers all slots, used or not, which also clears up after a test that
        // stopped early at an ASSERT.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) bed.channels.channel(i).reset();
    }

    // The reference points into the manager's channel and is good until that channel is reset.
    // EXPECT stands here because gtest's ASSERT macros need a function returning void. Each call
    // generates its own id, since one test makes two channels that share the name "Live".
    Channel& broadcast()
    {
        ChannelInfo info;
        info.name.set("Live");
        info.contentType = ContentType::MP3;
        info.id.generate(bed.fake());
        Channel* ch = bed.channels.newChannel(info);
        EXPECT_NE(ch, nullptr);
        ch->setStatus(ChannelStatus::BROADCAST);
        return *ch;
    }

    // Applies the update without a sender address. An ASSERT failing in here returns from this
    // helper only: the update is not applied, yet the calling test goes on to its own checks.
    void update(const char* path)
    {
        TitleUpdate parsed;
        ASSERT_TRUE(parseTitleUpdate(path, "pw", parsed));
        applyTitleUpdate(bed.channels, parsed);
    }

    ServentTestBed bed;
};

// Both texts hold escapes, %20 in the song and %3A and %2F in the url, so a failure to decode
// either one shows up.
constexpr const char* twoWords = "/admin.cgi?pass=pw&mode=updinfo&song=Two%20Words&url=http%3A%2F%2Fc.example%2F";

TEST_F(TitleUpdateTest, TheMetaDescriptionForRelaysCarriesTheDecodedTexts)
{
    Channel& ch = broadcast();
    // Read before the update, because this is the number the metadata packet will get.
    uint32_t first = ch.packets.nextNumber();
    update(twoWords);

    // Stored as it came.
    ChannelInfo info = ch.infoCopy();
    EXPECT_STREQ(info.track.title.text(), "Two%20Words");
    EXPECT_EQ(info.track.title.kind, StringKind::Url);

    // Exactly one packet may be added by the update; receivePacket below then fetches it by the
    // number noted earlier.
    ASSERT_EQ(ch.packets.nextNumber(), first + 1);
    ChanPacket meta;
    ch.packets.receivePacket(first, meta);
    ASSERT_EQ(meta.type, ChanPacket::typeMeta);
    // Built with the explicit length, as packet data need not end in a null byte.
    std::string text(reinterpret_cast<const char*>(meta.data), meta.len);
    EXPECT_EQ(text.find("%20"), std::string::npos) << text;
    EXPECT_EQ(text.find("%3A"), std::string::npos) << text;

    // What a relay reads back from it.
    BufferStream in(meta.data, int32_t(meta.len));
    XmlDocument doc;
    doc.read(in);
    ASSERT_NE(doc.root(), nullptr) << text;
    ChannelInfo relayed;
    relayed.initFromXml(*doc.root());
    EXPECT_STREQ(relayed.track.title.text(), "Two Words");
    EXPECT_STREQ(relayed.track.contact.text(), "http://c.example/");
    // Looks at the attribute itself as well, undoing only its HTML escaping. URL escapes left in
    // the XML would survive plainAttr and fail here, whatever initFromXml makes of them.
    const XmlNode* track = doc.root()->child();
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(plainAttr(track, "title"), "Two Words");
}

TEST_F(TitleUpdateTest, IcyMetadataCarriesTheDecodedTitle)
{
    Channel& ch = broadcast();
    // %3B is a semicolon, which ends a field in ICY metadata. The expected text has a colon in its
    // place, so the title cannot break the StreamTitle field apart.
    update("/admin.cgi?pass=pw&song=Two%20Words%3B%20more");

    IcyMetadata icy;
    icy.start(0);
    uint8_t block[IcyMetadata::blockCapacity];
    size_t length = icy.nextBlock(ch.infoCopy(), 0, 0, block);
    ASSERT_GT(length, 1u);
    // The first byte of an ICY block counts its 16-byte units, so the text starts one byte later.
    // The 43 characters expected here take 3 units, 48 bytes, and the zero padding ends the
    // string.
    std::string text(reinterpret_cast<const char*>(block + 1));
    EXPECT_EQ(text, "StreamTitle='Two Words: more';StreamUrl='';");
}

TEST_F(TitleUpdateTest, AnEncoderChannelStillStartingTakesItsFirstTitle)
{
    // Taken by an encoder, its thread not reading yet.
    Channel& starting = broadcast();
    // Both channels are put back to WAIT, so the source type is the only thing set differently
    // between them and decides which one takes the title.
    starting.setStatus(ChannelStatus::WAIT);
    starting.sourceType = SourceType::SHOUTCAST;
    // Allocated for some other use and waiting.
    Channel& allocated = broadcast();
    allocated.setStatus(ChannelStatus::WAIT);
    update("/admin.cgi?pass=pw&song=First");
    EXPECT_STREQ(starting.infoCopy().track.title.text(), "First");
    EXPECT_STREQ(allocated.infoCopy().track.title.text(), "");
}

TEST(ShoutcastUpdate, ArtistAndTitleStandInForAMissingSong)
{
    // The parts stay escaped when joined, so the separator is escaped too: "Ez%20Artist" and
    // "Ez%20Title" are joined by "%20-%20". An empty artist and title count as missing.
    struct Case {
        const char* path;
        bool ok;
        const char* song;
    } cases[] = {
        // libshout in its Shoutcast mode.
        {"/admin.cgi?mode=updinfo&pass=pw&charset=UTF%2d8&artist=Ez%20Artist&title=Ez%20Title", true,
         "Ez%20Artist%20-%20Ez%20Title"},
        {"/admin.cgi?pass=pw&title=Only", true, "Only"},
        {"/admin.cgi?pass=pw&song=Song&artist=A&title=T", true, "Song"},  // a song wins
        {"/admin.cgi?pass=pw&subtitle=Sub", false, ""},
        {"/admin.cgi?pass=pw&artist=&title=", false, ""},
        {"/admin.cgi?pass=wrong&artist=A&title=T", false, ""},
    };
    for (const Case& c : cases) {
        TitleUpdate update;
        EXPECT_EQ(parseTitleUpdate(c.path, "pw", update), c.ok) << c.path;
        // Checked for refused updates too: after a false result, a wrong password included, song
        // must still be empty.
        EXPECT_STREQ(update.song, c.song) << c.path;
        EXPECT_FALSE(update.icecast);
    }
}

TEST(ShoutcastUpdate, ThePasswordCountsEscapedOrAsItStands)
{
    TitleUpdate update;
    EXPECT_TRUE(parseTitleUpdate("/admin.cgi?pass=e2e%2dpw&song=S", "e2e-pw", update));  // as libshout sends it
    EXPECT_TRUE(parseTitleUpdate("/admin.cgi?pass=e2e-pw&song=S", "e2e-pw", update));
    EXPECT_TRUE(parseTitleUpdate("/admin.cgi?pass=a%25b&song=S", "a%b", update));
    // Here the password itself is "a%25b" and matches undecoded, while the line before needs %25
    // decoded to a percent sign.
    EXPECT_TRUE(parseTitleUpdate("/admin.cgi?pass=a%25b&song=S", "a%25b", update));
    EXPECT_FALSE(parseTitleUpdate("/admin.cgi?pass=e2e%2dpx&song=S", "e2e-pw", update));
}

TEST(MetadataUpdate, TheSongOrArtistAndTitleOfAnIcecastUpdate)
{
    // Unlike the song, which stays escaped, the mount is decoded: "%2fez%2emp3" becomes "/ez.mp3".
    // An empty song falls back to the title, and mode must be exactly "updinfo", so "updinfox" is
    // refused.
    struct Case {
        const char* path;
        bool ok;
        const char* song;
        const char* mount;  // null: none named
    } cases[] = {
        // As current source clients send them.
        {"/admin/metadata?mode=updinfo&mount=%2fez%2emp3&charset=UTF%2d8&artist=Ez%20Artist&title=Ez%20Title", true,
         "Ez%20Artist%20-%20Ez%20Title", "/ez.mp3"},
        {"/admin/metadata?mode=updinfo&mount=/liq.mp3&charset=UTF-8&title=T&artist=A&song=A%20%2D%20T", true,
         "A%20%2D%20T", "/liq.mp3"},
        {"/admin/metadata?mount=/m&mode=updinfo&song=Only%20Song", true, "Only%20Song", "/m"},
        {"/admin/metadata?mode=updinfo&title=Just%20Title", true, "Just%20Title", nullptr},
        {"/admin/metadata?mode=updinfo&artist=Just%20Artist", true, "Just%20Artist", nullptr},
        {"/admin/metadata?mode=updinfo&subtitle=Sub&title=Main", true, "Main", nullptr},
        {"/admin/metadata?mode=updinfo&song=&title=Fallback", true, "Fallback", nullptr},
        // Not an update.
        {"/admin/metadata?mode=updinfo&mount=/m", false, "", nullptr},
        {"/admin/metadata?mode=listclients&song=X", false, "", nullptr},
        {"/admin/metadata?mode=updinfox&song=X", false, "", nullptr},
        {"/admin/metadata?song=X", false, "", nullptr},
        {"/admin/metadata", false, "", nullptr},
    };
    for (const Case& c : cases) {
        TitleUpdate update;
        EXPECT_EQ(parseMetadataUpdate(c.path, update), c.ok) << c.path;
        // For a refused update only the return value counts here; its fields are not looked at.
        if (!c.ok) continue;
        EXPECT_STREQ(update.song, c.song) << c.path;
        EXPECT_EQ(update.hasMount, c.mount != nullptr) << c.path;
        EXPECT_STREQ(update.mount, c.mount ? c.mount : "") << c.path;
        EXPECT_TRUE(update.icecast);
    }
}

TEST_F(TitleUpdateTest, AnIcecastUpdateReachesListenersAsTheShoutcastOneDoes)
{
    Channel& ch = broadcast();
    TitleUpdate parsed;
    // %C3%A9 decodes to the two UTF-8 bytes of one accented letter, which must reach the listener
    // unchanged.
    ASSERT_TRUE(parseMetadataUpdate("/admin/metadata?mode=updinfo&artist=A%C3%A9&title=Two%20Words", parsed));
    applyTitleUpdate(bed.channels, parsed);

    IcyMetadata icy;
    icy.start(0);
    uint8_t block[IcyMetadata::blockCapacity];
    size_t length = icy.nextBlock(ch.infoCopy(), 0, 0, block);
    ASSERT_GT(length, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 1)), "StreamTitle='A\xC3\xA9 - Two Words';StreamUrl='';");
}

}  // namespace

// An update naming no mount that would change several channels changes only
// those whose encoder connected from where the update came; when none did,
// all of them, as before.
TEST_F(TitleUpdateTest, AnUpdateWithoutMountRetitlesOnlyTheChannelsOfItsSender)
{
    // Encoders over IPv6 are told apart by their whole address too.
    const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    // Differs from the other address in its last byte only, so comparing just a prefix would
    // wrongly match.
    const uint8_t otherSix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
    const HostAddr hostA(ipOf(192, 0, 2, 10), 0), hostB = HostAddr::fromIPv6(six, 0), elsewhere(ipOf(198, 51, 100, 1), 0);
    struct Case {
        const char* what;
        const char* path;
        HostAddr from;
        const char* titles;  // of the channels from A, A, B: 'x' retitled, '-' not
    } cases[] = {
        {"from A: the two of A", "/admin.cgi?pass=pw&song=New", hostA, "xx-"},
        {"from B: the one of B", "/admin.cgi?pass=pw&song=New", hostB, "--x"},
        {"from no encoder's address: all, as before", "/admin.cgi?pass=pw&song=New", elsewhere, "xxx"},
        {"from another IPv6 address: all", "/admin.cgi?pass=pw&song=New", HostAddr::fromIPv6(otherSix, 0), "xxx"},
        {"a mount named: that mount, whoever sends it", "/admin.cgi?pass=pw&song=New&mount=/b", hostA, "--x"},
    };
    for (const Case& c : cases) {
        Channel* channels[3];
        const HostAddr encoders[3] = {hostA, hostA, hostB};
        const char* mounts[3] = {"/a1", "/a2", "/b"};
        for (int i = 0; i < 3; ++i) {
            ChannelInfo info;
            info.name.set(mounts[i]);
            info.contentType = ContentType::MP3;
            info.id.generate(bed.fake());
            channels[i] = bed.channels.newChannel(info, mounts[i]);
            ASSERT_NE(channels[i], nullptr);
            channels[i]->setStatus(ChannelStatus::BROADCAST);
            HostAddr encoder = encoders[i];
            // The encoders get ports 40000 to 40002 while the sender addresses carry port 0, so a
            // match has to rest on the host alone.
            encoder.port = uint16_t(40000 + i);
            channels[i]->setSocket(socketFor(encoder));
        }
        TitleUpdate parsed;
        ASSERT_TRUE(parseTitleUpdate(c.path, "pw", parsed));
        applyTitleUpdate(bed.channels, parsed, c.from);
        for (int i = 0; i < 3; ++i) {
            const bool retitled = std::strcmp(channels[i]->infoCopy().track.title.text(), "New") == 0;
            EXPECT_EQ(retitled, c.titles[i] == 'x') << c.what << ": " << mounts[i];
            // Frees the slot and mount, so the next case starts with new channels that do not
            // already carry the title "New".
            channels[i]->reset();
        }
    }
}
