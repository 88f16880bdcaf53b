/*
 * Feeds readSourceHeader single header lines and checks which fields of a ChannelInfo, or which
 * password buffer, they change. The helper apply() sends each line through a real HttpStream over
 * memory: readHeader() must take in the line first, because readSourceHeader works on the header
 * the stream currently holds. Rows start from a fresh description, so an effect cannot carry over
 * from one line to the next.
 */
#include "channel/SourceHeader.h"

#include <gtest/gtest.h>

#include <string>

#include "channel/ChannelInfo.h"
#include "core/BufferStream.h"
#include "formats/HttpStream.h"

namespace {

// Applies one header line to the description, with a password target when asked.
void apply(const std::string& line, ChannelInfo& info, char* password = nullptr, size_t passwordSize = 0)
{
    // HttpStream reads whole lines, so the line end is added here. The string is a local,
    // non-const copy because BufferStream works directly on its bytes.
    std::string text = line + "\r\n";
    BufferStream in(text.data(), int32_t(text.size()));
    HttpStream http(&in);
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
    // calling test goes on.
    ASSERT_TRUE(http.readHeader());
    readSourceHeader(http, info, password, passwordSize);
}

TEST(SourceHeader, TextHeadersFillTheirFieldTheFirstNameDeciding)
{
    // An empty string means the field must stay untouched, so each row also shows that its line
    // does not spill into the other three. The ICE-NAME row covers upper case and a colon with no
    // space after it.
    struct Case {
        const char* line;
        const char* name;
        const char* url;
        const char* genre;
        const char* desc;
    } cases[] = {
        {"icy-name: Radio One", "Radio One", "", "", ""},
        {"x-audiocast-name: Cast", "Cast", "", "", ""},
        {"ICE-NAME:Ice", "Ice", "", "", ""},
        {"icy-url: http://radio.example/", "", "http://radio.example/", "", ""},
        {"ice-url: http://ice.example/", "", "http://ice.example/", "", ""},
        {"x-audiocast-genre: Jazz", "", "", "Jazz", ""},
        {"icy-genre: Rock", "", "", "Rock", ""},
        {"ice-description: Late show", "", "", "", "Late show"},
        // Names are found anywhere in the line; the earliest test wins.
        {"icy-name-and-icy-genre: Both", "Both", "", "", ""},
        {"x-unknown: nothing", "", "", "", ""},
        {"icy-name", "", "", "", ""},  // no value without a colon
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChannelInfo info;
        apply(c.line, info);
        EXPECT_STREQ(info.name.text(), c.name);
        EXPECT_STREQ(info.url.text(), c.url);
        EXPECT_STREQ(info.genre.text(), c.genre);
        EXPECT_STREQ(info.desc.text(), c.desc);
    }
}

TEST(SourceHeader, BitrateIdentifierAndContentType)
{
    struct Case {
        const char* line;
        int32_t bitrate;
        ContentType type;
    } cases[] = {
        {"icy-br: 128", 128, ContentType::MP3},
        {"x-audiocast-bitrate: 64", 64, ContentType::MP3},
        {"ice-bitrate: 96", 96, ContentType::MP3},
        {"content-type: application/ogg", 0, ContentType::OGG},
        {"Content-Type: application/x-ogg", 0, ContentType::OGG},
        {"Content-Type: audio/ogg; codecs=opus", 0, ContentType::OGG},
        {"content-type: audio/mpeg", 0, ContentType::MP3},
        {"content-type: AUDIO/X-MPEG", 0, ContentType::MP3},
        {"content-type: video/nsv", 0, ContentType::NSV},
        {"content-type: application/binary", 0, ContentType::RAW},
        {"content-type: text/html", 0, ContentType::MP3},  // unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChannelInfo info;
        // Starting from MP3 makes an unrecognised type visible as no change, as in the text/html
        // row.
        info.contentType = ContentType::MP3;
        apply(c.line, info);
        EXPECT_EQ(info.bitrate, c.bitrate);
        EXPECT_EQ(info.contentType, c.type);
    }

    ChannelInfo info;
    // The id is parsed from 32 hex digits and written back as text, so equal strings show that no
    // digit was lost or reordered.
    apply("x-velmoray-channelid: 0123456789ABCDEF0123456789ABCDEF", info);
    char id[UniqueId::textCapacity];
    info.id.toText(id, sizeof id);
    EXPECT_STREQ(id, "0123456789ABCDEF0123456789ABCDEF");
}

TEST(SourceHeader, PasswordsReachOnlyAGivenTarget)
{
    const std::string long64(64, 'p');
    struct Case {
        std::string line;
        // A null pointer stands for 63 times 'p', which is built at the comparison instead of
        // being kept as a pointer into a temporary string.
        const char* password;  // what the target holds after; it starts as "old"
    } cases[] = {
        {"Authorization: Basic dXNlcjpzM2NyZXQ=", "s3cret"},  // user:s3cret
        {"Authorization: Basic bm9jb2xvbg==", "old"},         // nocolon
        {"ice-password: hackme", "hackme"},
        {"ice-password: " + long64, "old"},                   // 64 characters are too many
        {"ice-password: " + std::string(63, 'p'), nullptr},   // 63 are fine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The limit is the buffer size less the terminator: 63 characters fill 64 bytes exactly. A
        // password of 64 is refused whole and not cut short, so "old" survives. Basic credentials
        // are decoded first and only the part after the colon is stored; with no colon the target
        // keeps its old value.
        char password[64] = "old";
        ChannelInfo info;
        apply(c.line, info, password, sizeof password);
        EXPECT_EQ(std::string(password), c.password ? c.password : std::string(63, 'p'));
        // A password line must not end up in the public description either.
        EXPECT_TRUE(info.name.isEmpty());
    }
    // Without a target the lines change nothing, and nothing breaks.
    ChannelInfo info;
    apply("Authorization: Basic dXNlcjpzM2NyZXQ=", info);
    apply("ice-password: hackme", info);
    EXPECT_TRUE(info.name.isEmpty());
}

}  // namespace
