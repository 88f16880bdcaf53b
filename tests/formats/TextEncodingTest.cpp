/*
 * Checks the path of text between encodings: detectEncoding names the encoding, toLocalCharset
 * turns UTF-8 into Shift_JIS, and textToUtf8 goes the other way. The steps in between, utf8ToWide
 * and wideToLocalCodePage, are also tested alone. The last fixture installs toLocalCharset as the
 * converter behind FixedString::recode, which is shared state and is therefore reset after each
 * test. Expected bytes are spelled out as hex escapes so that they do not depend on the encoding
 * of the source.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/FixedString.h"
#include "formats/TextEncoding.h"
#include "platform/CodePage.h"

namespace {

// A null result means that no conversion took place, and the caller keeps its own text. It is
// mapped to a marker so that a test can tell it from an empty converted string.
std::string localOf(const char* text)
{
    std::unique_ptr<char[]> out = toLocalCharset(text);
    return out ? std::string(out.get()) : std::string("(none)");
}

// Uses the same marker as localOf, but utf8ToWide returns an empty string for empty input, so ""
// and "(none)" stay different results here.
std::u16string wideOf(const char* text)
{
    std::unique_ptr<char16_t[]> wide = utf8ToWide(text);
    return wide ? std::u16string(wide.get()) : u"(none)";
}

}  // namespace

TEST(TextEncodingTest, DetectEncoding)
{
    // Each text is judged twice, since the flag matters only where the bytes fit both Japanese
    // encodings: B0 A1 is two one-byte katakana in Shift_JIS and one character in EUC-JP. Where
    // just one of them fits, as with 82 A0, both columns agree.
    struct Case {
        const char* text;
        const char* preferSjis;
        const char* preferEuc;
    } cases[] = {
        {"plain letters and spaces", "ASCII", "ASCII"},
        {"tab\tand\nline feed\r\n", "ASCII", "ASCII"},
        {"", "ASCII", "ASCII"},
        {"control \x01 byte", "ISO-2022-JP", "ISO-2022-JP"},
        {"\x1B$B$\"\x1B(B", "ISO-2022-JP", "ISO-2022-JP"},
        {"\xE3\x81\x82", "UTF-8", "UTF-8"},
        {"caf\xC3\xA9", "UTF-8", "UTF-8"},
        {"\xF0\x9F\x8E\xB5", "UTF-8", "UTF-8"},
        {"\xE3\x81", "UTF-8", "UTF-8"},  // cut inside a character
        {"\x82\xA0", "SJIS", "SJIS"},
        {"\xB0\xA1", "SJIS", "EUC-JP"},  // both fit
        {"\xFE\xFE", "EUC-JP", "EUC-JP"},
        {"\x82\x20", "KNOWN", "KNOWN"},
        // sequences RFC 3629 rules out
        {"\xC0\xAF", "SJIS", "EUC-JP"},
        {"\xE0\x80\x80", "SJIS", "SJIS"},
        {"\xF4\x90\x80\x80", "SJIS", "SJIS"},
        {"\xF5\x80\x80\x80", "SJIS", "SJIS"},
        // EUC-JP three-byte form (0x8F), and one-byte katakana (0x8E)
        {"\x8F\xA1\xA1\x8E\xB1", "SJIS", "EUC-JP"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(detectEncoding(c.text, true), c.preferSjis) << c.text;
        EXPECT_STREQ(detectEncoding(c.text, false), c.preferEuc) << c.text;
    }
    EXPECT_STREQ(detectEncoding(nullptr, true), "ASCII");
}

TEST(TextEncodingTest, OnlyTheFirst256BytesDecide)
{
    // 254 letters plus E3 81 fill the 256 examined bytes, and 82 is the first byte outside. The
    // character cut at that edge must still count as UTF-8, as a text cut short by its end does.
    std::string text(254, 'a');
    text += "\xE3\x81\x82";  // the character straddles byte 256
    text += "\x82\xA0\xFF";  // not UTF-8, but beyond the examined part
    EXPECT_STREQ(detectEncoding(text.c_str(), true), "UTF-8");
    EXPECT_STREQ(detectEncoding(std::string(300, 'a').c_str(), true), "ASCII");
}

TEST(TextEncodingTest, ToLocalCharsetConvertsOnlyUtf8)
{
    EXPECT_EQ(localOf("\xE3\x81\x82"), "\x82\xA0");
    EXPECT_EQ(localOf("a\xE3\x81\x82 b\xE6\x97\xA5"), "a\x82\xA0 b\x93\xFA");
    EXPECT_EQ(localOf("\xEF\xBD\xB1"), "\xB1") << "half-width katakana is one byte";
    // ASCII needs no conversion and Shift_JIS is already local, so both give null, as empty and
    // null input do.
    EXPECT_EQ(localOf("plain"), "(none)");
    EXPECT_EQ(localOf("\x82\xA0"), "(none)");
    EXPECT_EQ(localOf(""), "(none)");
    EXPECT_EQ(localOf(nullptr), "(none)");
}

TEST(TextEncodingTest, ToLocalCharsetMarksWhatShiftJisCannotHold)
{
    EXPECT_EQ(localOf("caf\xC3\xA9"), "caf?");
    EXPECT_EQ(localOf("\xF0\x9F\x8E\xB5!"), "?!") << "a character beyond 16 bits is one mark";
    EXPECT_EQ(localOf("\xE3\x81\x82\xE3\x81"), "\x82\xA0") << "a character cut short is dropped";
}

TEST(TextEncodingTest, ToLocalCharsetPrefersPrecomposedKana)
{
    // ka + combining voiced mark, ha + combining semi-voiced mark, katakana ho + voiced mark
    EXPECT_EQ(localOf("\xE3\x81\x8B\xE3\x82\x99\xE3\x81\xAF\xE3\x82\x9A\xE3\x83\x9B\xE3\x82\x99"),
              "\x82\xAA\x82\xCF\x83\x7B");
    // a base with no voiced form keeps both characters
    EXPECT_EQ(localOf("\xE3\x81\x82\xE3\x82\x99"), "\x82\xA0?");
}

TEST(TextEncodingTest, Utf8ToWide)
{
    EXPECT_EQ(wideOf("a\xC3\xA9\xE3\x81\x82"), std::u16string(u"a\u00E9\u3042"));
    EXPECT_EQ(wideOf("\xF0\x9F\x8E\xB5"), std::u16string(u"\U0001F3B5"));
    EXPECT_EQ(wideOf("ab\xE3\x81"), std::u16string(u"ab"));
    EXPECT_EQ(wideOf("\xF0\x9F"), std::u16string(u""));
    EXPECT_EQ(wideOf(""), std::u16string(u""));
    // a stray continuation byte starts a two-byte character, as counted
    EXPECT_EQ(wideOf("\x81\x41z"), std::u16string(u"Az"));
}

TEST(TextEncodingTest, CodePageAnnouncesWhatItWrites)
{
    const char16_t text[] = u"\u3042b\u65E5";
    // With no buffer the call only measures. The count includes the NUL: 2 + 1 + 2 bytes of text
    // and 1 for the end make 6.
    int needed = wideToLocalCodePage(text, nullptr, 0);
    EXPECT_EQ(needed, 6);
    char out[8];
    EXPECT_EQ(wideToLocalCodePage(text, out, sizeof out), needed);
    EXPECT_STREQ(out, "\x82\xA0" "b\x93\xFA");

    // errno is cleared first so that the E2BIG below must come from this call.
    errno = 0;
    EXPECT_EQ(wideToLocalCodePage(text, out, 5), 0) << "no room for the NUL";
    EXPECT_EQ(errno, E2BIG);

    const char16_t loneSurrogates[] = {0xD800, u'x', 0xDC00, 0};
    // Each lone surrogate becomes one mark, so three characters and the NUL make 4.
    EXPECT_EQ(wideToLocalCodePage(loneSurrogates, out, sizeof out), 4);
    EXPECT_STREQ(out, "?x?");
}

TEST(TextEncodingTest, CodePageHandlesLongTextInChunks)
{
    std::u16string text(1000, u'\u3042');
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "\x82\xA0";
    // 1000 characters of two bytes and the NUL make 2001. The 0xFF filling shows up in the
    // comparison if a byte between chunks is skipped or the NUL is missing.
    std::string out(2001, '\xFF');
    EXPECT_EQ(wideToLocalCodePage(text.c_str(), out.data(), int(out.size())), 2001);
    EXPECT_EQ(std::string(out.c_str()), expected);
}

class FixedStringLocalCharsetTest : public ::testing::Test {
protected:
    void SetUp() override { setLocalCharsetConverter(toLocalCharset); }
    // The converter outlives the fixture, so it is removed here; otherwise later tests of
    // FixedString would depend on the order in which tests run.
    void TearDown() override { setLocalCharsetConverter(nullptr); }
};

TEST_F(FixedStringLocalCharsetTest, HtmlAndSjisConvertUtf8)
{
    FixedString html("\xE3\x81\x82 b", StringKind::Plain);
    // The text is converted first and escaped afterwards: the two Shift_JIS bytes stay raw while
    // the space becomes a character reference.
    html.recode(StringKind::Html);
    EXPECT_STREQ(html.text(), "\x82\xA0&#x20;b");

    FixedString sjis("\xE3\x81\x82 b", StringKind::Plain);
    sjis.recode(StringKind::Sjis);
    EXPECT_STREQ(sjis.text(), "\x82\xA0 b");

    // Text that is Shift_JIS before the call must come through unchanged, not be converted a
    // second time.
    FixedString already("\x82\xA0 b", StringKind::Plain);
    already.recode(StringKind::Sjis);
    EXPECT_STREQ(already.text(), "\x82\xA0 b");
}

TEST_F(FixedStringLocalCharsetTest, LongConvertedTextStopsWithoutSplittingAPair)
{
    // Three pairs survive in both cases. After 240 letters the third pair fills bytes 245 and 246;
    // after 241 it starts at byte 246 and ends at 247, one more than the limit.
    struct Case {
        size_t letters, characters, expected;
    } cases[] = {
        {240, 5, 246},  // the third pair ends exactly at the limit
        {241, 4, 247},  // the third pair begins below the limit and is finished
    };
    for (const Case& c : cases) {
        std::string text(c.letters, 'a');
        for (size_t i = 0; i < c.characters; ++i) text += "\xE3\x81\x82";
        FixedString s(text.c_str(), StringKind::Plain);
        s.recode(StringKind::Sjis);
        std::string out = s.text();
        EXPECT_EQ(out.size(), c.expected) << c.letters;
        // The last two bytes must be a whole pair; a lone lead byte at the end would swallow
        // whatever is appended later.
        EXPECT_EQ(out.substr(out.size() - 2), "\x82\xA0") << c.letters;
    }
}

TEST(TextEncodingTest, TextToUtf8ConvertsJapaneseEncodingsAndReplacesWhatIsNoCharacter)
{
    struct Case {
        const char* text;
        const char* utf8;
    } cases[] = {
        {"plain \"ascii\"", "plain \"ascii\""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},                  // UTF-8 passes
        {"\x93\xFA\x96\x7B FM", "\xE6\x97\xA5\xE6\x9C\xAC FM"},                    // Shift_JIS
        {"\xCB\xDC\xC6\xFC ", "\xE6\x9C\xAC\xE6\x97\xA5 "},                      // EUC-JP (no Shift_JIS)
        {"\x1B$BF|K\\\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC"},                         // ISO-2022-JP
        {"\xFF\xFE" "abc", "\xEF\xBF\xBD\xEF\xBF\xBD" "abc"},                      // no encoding fits
        {"ab\xE6\x97", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut short by the end
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(textToUtf8(c.text), c.utf8) << c.text;
    // The result is a string object, so null input gives an empty text and not a null result.
    EXPECT_EQ(textToUtf8(nullptr), "");
}
