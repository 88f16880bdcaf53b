/*
 * Checks a fixed-capacity string that carries the kind of encoding its text is in and converts
 * between kinds in place. The conversion tables run through recoded(), which builds a string of
 * one kind, recodes it and returns the text. Encoded sources are decoded to plain text before the
 * target encoding is applied, and malformed input is kept or skipped instead of raising an error.
 * Two pieces of process-wide state matter, the charset converter and the time zone; the tests that
 * change them undo it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/FixedString.h"

namespace {

std::string recoded(const char* text, StringKind from, StringKind to)
{
    FixedString s(text, from);
    s.recode(to);
    EXPECT_EQ(s.kind, to);
    return s.text();
}

const char* kindName(StringKind k)
{
    // Indexed by the enumerator's value, so the order must follow StringKind; a new kind needs an
    // entry here and in allKinds.
    static const char* names[] = {"Unknown", "Plain", "Html", "Url", "UrlSafe", "Meta", "MetaSafe", "Base64", "Sjis"};
    return names[int(k)];
}

constexpr StringKind allKinds[] = {StringKind::Unknown, StringKind::Plain,    StringKind::Html,
                                   StringKind::Url,     StringKind::UrlSafe,  StringKind::Meta,
                                   StringKind::MetaSafe, StringKind::Base64,  StringKind::Sjis};

// Installs a converter for one test and removes it again.
class ConverterScope {
public:
    explicit ConverterScope(LocalCharsetConverter c) { setLocalCharsetConverter(c); }
    // Clears the converter instead of restoring an earlier one, so scopes must not be nested. As a
    // destructor it also runs when a failed ASSERT leaves the test early.
    ~ConverterScope() { setLocalCharsetConverter(nullptr); }
};

}  // namespace

TEST(FixedStringTest, SetCutsToCapacity)
{
    std::string longText(400, 'x');
    FixedString s(longText.c_str(), StringKind::Url);
    EXPECT_EQ(strlen(s.text()), 255u);
    EXPECT_EQ(s.kind, StringKind::Url);

    s.set(nullptr, StringKind::Plain);
    EXPECT_TRUE(s.isEmpty());
}

TEST(FixedStringTest, RecodeBetweenKinds)
{
    // Letters and digits pass the Html and Url encoders as they are; punctuation and spaces become
    // &#xHH; or %HH. UrlSafe and MetaSafe double the percent sign, and both Meta kinds turn ";"
    // into ":". In "&#x141;" the value is 321, whose low byte is 321 - 256 = 65, the letter A.
    struct Case {
        const char* text;
        StringKind from, to;
        const char* expected;
    } cases[] = {
        {"a b", StringKind::Plain, StringKind::Html, "a&#x20;b"},
        {"a b", StringKind::Plain, StringKind::Url, "a%20b"},
        {"a b", StringKind::Plain, StringKind::UrlSafe, "a%%20b"},
        {"a%%20b", StringKind::UrlSafe, StringKind::Plain, "a b"},
        {"x;y", StringKind::Plain, StringKind::Meta, "x:y"},
        {"5%;x", StringKind::Plain, StringKind::MetaSafe, "5%%:x"},
        {"5%;x", StringKind::Plain, StringKind::Meta, "5%:x"},
        {"<a&b>\"'", StringKind::Plain, StringKind::Html, "&#x3C;a&#x26;b&#x3E;&#x22;&#x27;"},
        {"Az09-_.~", StringKind::Unknown, StringKind::Url, "Az09%2D%5F%2E%7E"},
        {"\xFF\x01", StringKind::Plain, StringKind::Url, "%FF%01"},
        // Shift_JIS pairs pass through HTML escaping; a lead byte without a trail does not
        {"\x82\xA0!", StringKind::Plain, StringKind::Html, "\x82\xA0&#x21;"},
        {"\x82 ", StringKind::Plain, StringKind::Html, "&#x82;&#x20;"},
        {"\xA1", StringKind::Plain, StringKind::Html, "&#xA1;"},
        // decoding
        {"&#x41;&#66;C&amp;", StringKind::Html, StringKind::Plain, "ABC&amp;"},
        {"&#x141;", StringKind::Html, StringKind::Plain, "A"},  // low 8 bits
        {"a+b%41%4a", StringKind::Url, StringKind::Plain, "a bAJ"},
        {"a%%20b", StringKind::Url, StringKind::Plain, "a b"},
        {"QUJD", StringKind::Base64, StringKind::Plain, "ABC"},
        // Html to Url goes through the plain text
        {"a&#x20;b", StringKind::Html, StringKind::Url, "a%20b"},
        // Meta is never decoded
        {"x:y", StringKind::Meta, StringKind::Plain, "x:y"},
        // no converter installed: Sjis keeps the text
        {"caf\xC3\xA9", StringKind::Plain, StringKind::Sjis, "caf\xC3\xA9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recoded(c.text, c.from, c.to), c.expected)
            << c.text << " " << kindName(c.from) << " -> " << kindName(c.to);
}

TEST(FixedStringTest, RecodeToSameKindChangesNothing)
{
    for (StringKind k : allKinds) {
        FixedString s("a b;%41&#x20;", k);
        s.recode(k);
        EXPECT_STREQ(s.text(), "a b;%41&#x20;") << kindName(k);
    }
}

TEST(FixedStringTest, Base64IsNotATarget)
{
    // Recoding to Base64 only decodes the source: "%20" becomes a space, nothing is encoded, and
    // the kind is still set to Base64.
    EXPECT_EQ(recoded("a%20b", StringKind::Url, StringKind::Base64), "a b");
}

TEST(FixedStringTest, MalformedEscapesKeepTheRestOfTheText)
{
    // A broken escape is copied as it stands and reading goes on behind it, so a later valid one
    // still decodes, as "&#x42;" does in the second row. The digit count is limited: seven decode,
    // eight do not.
    struct Case {
        const char* text;
        StringKind from;
        const char* expected;
    } cases[] = {
        {"&#x41", StringKind::Html, "&#x41"},                  // no ";"
        {"&#x41 rest&#x42;", StringKind::Html, "&#x41 restB"},  // no ";" before other text
        {"&#x0000041;", StringKind::Html, "A"},                // seven digits
        {"&#x00000041;z", StringKind::Html, "&#x00000041;z"},  // eight digits
        {"&#99999999999999999999;z", StringKind::Html, "&#99999999999999999999;z"},
        {"&#;&#x;&", StringKind::Html, "&#;&#x;&"},
        {"100%", StringKind::Url, "100%"},
        {"a%4", StringKind::Url, "a%4"},
        {"%zz%", StringKind::Url, "%zz%"},
        {"%%", StringKind::UrlSafe, "%%"},
        {"%%zz", StringKind::UrlSafe, "%%zz"},
        {"%%4", StringKind::UrlSafe, "%%4"},
    };
    for (const Case& c : cases) EXPECT_EQ(recoded(c.text, c.from, StringKind::Plain), c.expected) << c.text;
}

TEST(FixedStringTest, Base64DecodesWholeGroupsOnly)
{
    // Text is read in groups of four, each giving up to three bytes. In "QUI=" the values 16, 20
    // and 8 form the bits 010000 010100 001000, whose first 16 are 0x41 0x42, or "AB".
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QUJDRA", "ABC"},    // trailing partial group ignored
        {"QU!DQUJD", "ABC"},  // a bad group yields nothing, the next still decodes
        {"=QUJQUJD", "ABC"},  // padding in the first place
        {"Q=JDQUJD", "ABC"},  // padding in the second place
        {"QUJ!", ""},
        {"", ""},
        {"dXNlcjpwYXNz", "user:pass"},
    };
    for (const Case& c : cases) EXPECT_EQ(recoded(c.text, StringKind::Base64, StringKind::Plain), c.expected) << c.text;
}

TEST(FixedStringTest, EncodersStopAtTheLimitButFinishTheirEscape)
{
    // 245 letters then spaces: the escape begun at 245 is finished, nothing follows.
    std::string text(245, 'a');
    text += "     ";
    // A new character is begun only while fewer than 246 have been written. At 245 a space still
    // starts and adds 6, giving 251, or 4 for UrlSafe, giving 249; the next space finds the limit
    // passed.
    EXPECT_EQ(recoded(text.c_str(), StringKind::Plain, StringKind::Html), std::string(245, 'a') + "&#x20;");
    EXPECT_EQ(recoded(text.c_str(), StringKind::Plain, StringKind::UrlSafe), std::string(245, 'a') + "%%20");

    // Letters alone stop at exactly the limit.
    std::string letters(255, 'b');
    EXPECT_EQ(recoded(letters.c_str(), StringKind::Plain, StringKind::Url).size(), 246u);

    // Copies are not encoders: they keep all 255 characters.
    EXPECT_EQ(recoded(letters.c_str(), StringKind::Unknown, StringKind::Plain).size(), 255u);
}

TEST(FixedStringTest, EveryRecodeOfWorstCaseTextStaysInBounds)
{
    std::string all;
    for (int i = 0; i < 255; ++i) all += char(1 + i % 255);
    std::string percents(255, '%'), amps;
    while (amps.size() < 255) amps += "&#x41;";
    // Cuts 43 escapes of 6 characters to 255, which leaves 42 whole ones and a broken "&#x" at the
    // end.
    amps.resize(255);
    for (const std::string& text : {all, percents, amps, std::string(255, ' ')})
        for (StringKind from : allKinds)
            for (StringKind to : allKinds) {
                FixedString s(text.c_str(), from);
                s.recode(to);
                // strnlen stays inside the array even if the terminator were lost, and a result
                // equal to the array size would reveal that loss.
                size_t n = strnlen(s.data, sizeof s.data);
                ASSERT_LT(n, sizeof s.data);
                // Same-kind recodes and targets that copy or decode may keep all 255 characters;
                // the encoders stop earlier, at no more than 245 + 6 = 251.
                bool encoded = from != to && to != StringKind::Unknown && to != StringKind::Plain &&
                               to != StringKind::Sjis && to != StringKind::Base64;
                if (encoded) {
                    EXPECT_LE(n, 251u) << kindName(from) << " -> " << kindName(to);
                }
            }
}

namespace {
std::unique_ptr<char[]> fakeConverter(const char* text)
{
    if (strcmp(text, "utf8 text") != 0) return nullptr;
    auto out = std::make_unique<char[]>(8);
    strcpy(out.get(), "\x82\xA0-x");
    return out;
}
}  // namespace

TEST(FixedStringTest, HtmlAndSjisUseTheInstalledConverter)
{
    ConverterScope scope(fakeConverter);
    // The converter runs before the escaping, so the Shift_JIS pair it yields passes through whole
    // and "-" is escaped.
    EXPECT_EQ(recoded("utf8 text", StringKind::Plain, StringKind::Html), "\x82\xA0&#x2D;x");
    EXPECT_EQ(recoded("utf8 text", StringKind::Plain, StringKind::Sjis), "\x82\xA0-x");
    EXPECT_EQ(recoded("other", StringKind::Plain, StringKind::Sjis), "other") << "nothing to convert";
    EXPECT_EQ(recoded("a b", StringKind::Plain, StringKind::Html), "a&#x20;b");
}

class FixedStringTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        hadTz = tz != nullptr;
        // Copied, because a later setenv may invalidate the pointer that getenv returned.
        if (hadTz) savedTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(FixedStringTimeTest, SetTimeWritesCalendarText)
{
    FixedString s("old", StringKind::Html);
    s.setTime(0);
    EXPECT_STREQ(s.text(), "Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(s.kind, StringKind::Plain);
    s.setTime(1700000000);
    EXPECT_STREQ(s.text(), "Tue Nov 14 22:13:20 2023\n");
    // The largest 32-bit value falls in 2106, so the seconds count as unsigned; read as signed
    // they would be -1, in 1969.
    s.setTime(4294967295u);
    EXPECT_STREQ(s.text(), "Sun Feb  7 06:28:15 2106\n");
}

TEST(FixedStringTest, SetDuration)
{
    // At most the two largest units appear and the rest is cut off: 90001 seconds are 1 day, 1
    // hour and a dropped second. The maximum is 49710 days with 23295 seconds over, which is 6
    // whole hours.
    struct Case {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "-"},
        {59, "59 sec"},
        {60, "1 min, 0 sec"},
        {3599, "59 min, 59 sec"},
        {3600, "1 hour, 0 min"},
        {86400 + 3600 + 1, "1 day, 1 hour"},
        {4294967295u, "49710 day, 6 hour"},
    };
    for (const Case& c : cases) {
        FixedString s;
        s.setDuration(c.seconds);
        EXPECT_STREQ(s.text(), c.text) << c.seconds;
        EXPECT_EQ(s.kind, StringKind::Plain);
    }
}

TEST(FixedStringTest, SetWordTakesTheFirstWord)
{
    // Quotes are removed and protect the spaces between them. A closing quote also ends the word,
    // so in the fourth row the "e" right after it is left out.
    struct Case {
        const char* text;
        const char* word;
    } cases[] = {
        {"  hello world", "hello"},
        {"\"two words\" rest", "two words"},
        {"\" lead\"", " lead"},
        {"ab\"c d\"e f", "abc d"},
        {"\"unterminated quote", "unterminated quote"},
        {"single", "single"},
        {"   ", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        FixedString s("old");
        s.setWord(c.text, StringKind::Url);
        EXPECT_STREQ(s.text(), c.word) << (c.text ? c.text : "(null)");
        EXPECT_EQ(s.kind, StringKind::Url);
    }
    std::string longWord(300, 'w');
    FixedString s;
    s.setWord(longWord.c_str());
    EXPECT_EQ(strlen(s.text()), 255u);
}

TEST(FixedStringTest, IsLink)
{
    struct Case {
        const char* text;
        bool link;
    } cases[] = {
        {"http://example.com/", true}, {"HTTP://x", true},  {"MailTo:me@example.com", true},
        {"https://example.com", false}, {"http:/", false}, {"ftp://x", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FixedString(c.text).isLink(), c.link) << c.text;
}

TEST(FixedStringTest, EqualityComparesText)
{
    EXPECT_TRUE(FixedString("abc", StringKind::Plain) == FixedString("abc", StringKind::Html));
    EXPECT_FALSE(FixedString("abc") == FixedString("abd"));
}
