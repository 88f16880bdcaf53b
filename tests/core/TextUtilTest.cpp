/*
 * Drives the text helpers through tables of inputs and expected results: trimming, search without
 * regard to case, bounded copies, hex digits, query arguments and Base64. The tables concentrate
 * on edges such as empty and null text, the neighbours of letters and digits, and buffers that are
 * just full. The last test closes a circle by decoding the encoder's output through FixedString
 * and comparing it with the original text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/FixedString.h"
#include "core/TextUtil.h"

TEST(TextUtilTest, TrimBlanks)
{
    // Spaces and tabs are trimmed, line ends are not: "x\n " loses its space and keeps the LF.
    struct Case {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {" \t value \t ", "value"}, {"a b", "a b"}, {"\t\t", ""}, {"", ""}, {"x\n ", "x\n"},
    };
    for (const Case& c : cases) {
        // A writable copy, since a string literal must not be modified.
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%s", c.text);
        EXPECT_STREQ(trimBlanks(buffer), c.trimmed) << '"' << c.text << '"';
    }
}

TEST(TextUtilTest, FindNoCase)
{
    const char* text = "Content-Type: audio/MPEG";
    const char* overlap = "aaab";
    EXPECT_EQ(findNoCase(text, "content-type"), text);
    EXPECT_EQ(findNoCase(text, "mpeg"), text + 20);
    // The try at index 0 matches two letters and fails on the third. The search must then go on at
    // index 1, not behind the letters already compared, or it would miss the match.
    EXPECT_EQ(findNoCase(overlap, "AAB"), overlap + 1);
    EXPECT_EQ(findNoCase(text, "ogg"), nullptr);
    EXPECT_EQ(findNoCase(text, "MPEGX"), nullptr) << "the word runs past the end";
    EXPECT_EQ(findNoCase("", "a"), nullptr);
    EXPECT_EQ(findNoCase(text, ""), nullptr);
    EXPECT_EQ(findNoCase(nullptr, "a"), nullptr);
    // '@' and '`' differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would
    // wrongly match them.
    EXPECT_EQ(findNoCase("a@b", "A`B"), nullptr) << "only letters fold";
}

// Every caller (header names, the HTTP reader, stream comments, channel search)
// takes an empty word as "no match", as it does an empty text.
TEST(TextUtilTest, FindNoCaseTable)
{
    // In "AaAaAB" the word "aab" fails at 0, 1 and 2, each time on its third letter, and fits at
    // 3. A search that followed just one case of the first letter could skip such a start.
    struct Case {
        const char* text;
        const char* word;
        int at;  // -1: null
    } cases[] = {
        {"abc", "", -1},           {"", "", -1},           {"", "a", -1},
        {"abc", "ABC", 0},         {"xxabc", "BC", 3},     {"abcab", "AB", 0},
        {"ab", "abc", -1},         {"a-b", "A_B", -1},     {"\xC4x", "\xE4X", -1},  // only ASCII letters fold
        {"User-Agent: x", "user-agent:", 0},
        // Candidates of both cases of the first letter, taken in order.
        {"AaAaAB", "aab", 3},      {"bAbab", "AB", 1},     {"aXAb", "ab", 2},
        {"x1y1Y", "1Y", 1},        {"abab", "ab", 0},      {"xxab", "AB", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" / \"" + c.word + "\"");
        const char* found = findNoCase(c.text, c.word);
        if (c.at < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, c.text + c.at);
    }
    EXPECT_EQ(findNoCase("abc", nullptr), nullptr);
}

TEST(TextUtilTest, BoundedCopiesCutAndTerminate)
{
    // outSize includes the terminator: six characters into 4 bytes leave "abc", and a size of 1
    // leaves an empty string. copyCut stops at length or at outSize - 1, whichever is smaller.
    struct Case {
        const char* from;
        size_t length;  // for copyCut
        size_t outSize;
        const char* cut;   // copyCut(from, length)
        const char* text;  // copyText(from)
    } cases[] = {
        {"abcdef", 3, 7, "abc", "abcdef"},
        {"abcdef", 6, 4, "abc", "abc"},
        {"abcdef", 0, 4, "", "abc"},
        {"ab", 2, 1, "", ""},
        {"", 0, 4, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " in " + std::to_string(c.outSize));
        // One byte more than the largest outSize in the table, so that out[outSize] exists and its
        // '#' can show a write past the end.
        char out[8];
        std::memset(out, '#', sizeof out);
        copyCut(out, c.outSize, c.from, c.length);
        EXPECT_STREQ(out, c.cut);
        EXPECT_EQ(out[c.outSize], '#') << "nothing past the buffer";
        std::memset(out, '#', sizeof out);
        copyText(out, c.outSize, c.from);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.outSize], '#');
    }

    char untouched[2] = {'#', '#'};
    copyText(untouched, 0, "abc");
    EXPECT_EQ(untouched[0], '#') << "a buffer of no bytes is left alone";
    char fixed[4];
    copyText(fixed, nullptr);
    EXPECT_STREQ(fixed, "") << "null copies as empty";
    copyText(fixed, "abcdef");
    EXPECT_STREQ(fixed, "abc");
    // Source and target overlap in one array, so the copy has to work as a move does: four
    // characters from index 2 land at index 0, followed by a terminator.
    char overlap[] = "abcdef";
    copyCut(overlap, sizeof overlap, overlap + 2, 4);
    EXPECT_STREQ(overlap, "cdef");
}

TEST(TextUtilTest, HexValueTable)
{
    // '/' and ':' enclose the digits, '@' and '`' stand just before the letters, and g and G just
    // after the last valid ones. 0xB0 is '0' with its top bit set and may be negative as a char,
    // so it must not be taken for a digit or used as a negative index.
    struct Case {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1},
        {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {0, -1},   {char(0xB0), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hexValue(c.c), c.value) << "byte " << int(uint8_t(c.c));
}

TEST(TextUtilTest, QueryHelpers)
{
    const char* query = "cmd=apply&logDebug=1&name=Radio";
    EXPECT_STREQ(getQueryArg(query, "name="), "Radio");
    // The result points into the query and is not cut at '&', so it runs on to the end of the
    // text. This is why cmpQueryArg compares a prefix: "app" matches "apply&...", but an empty
    // value never matches.
    EXPECT_STREQ(getQueryArg(query, "cmd="), "apply&logDebug=1&name=Radio");
    EXPECT_EQ(getQueryArg(query, "Name="), nullptr) << "exact case";
    EXPECT_EQ(getQueryArg(nullptr, "cmd="), nullptr);

    EXPECT_TRUE(hasQueryText(query, "logDebug"));
    EXPECT_FALSE(hasQueryText(query, "logdebug"));
    EXPECT_FALSE(hasQueryText(nullptr, "cmd"));

    EXPECT_TRUE(cmpQueryArg(query, "logDebug=", "1"));
    EXPECT_TRUE(cmpQueryArg(query, "cmd=", "app")) << "a prefix of the value matches";
    EXPECT_FALSE(cmpQueryArg(query, "cmd=", "applyx"));
    EXPECT_FALSE(cmpQueryArg(query, "logErrors=", "1"));
    EXPECT_FALSE(cmpQueryArg(query, "cmd=", ""));
    EXPECT_FALSE(cmpQueryArg(nullptr, "cmd=", "apply"));
    EXPECT_FALSE(cmpQueryArg("x=2&x=1", "x=", "1")) << "only the first occurrence counts";
}

TEST(TextUtilTest, Base64EncodeKnownVectors)
{
    // One leftover byte is padded with "==", two with "=". The bytes FF FE FD give the six-bit
    // values 63, 63, 59 and 61, so "//79"; bytes above 0x7F must be handled as unsigned for this.
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<char[]> out = base64Encode(c.text);
        EXPECT_STREQ(out.get(), c.encoded) << c.text;
    }
}

TEST(TextUtilTest, Base64EncodeFitsItsCapacityAndDecodesBack)
{
    // Lengths one more than a multiple of three leave no spare byte in the buffer.
    for (size_t length : {1u, 4u, 7u, 100u, 181u}) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text += char('a' + i % 26);
        std::unique_ptr<char[]> out = base64Encode(text.c_str());
        // Each started group of three bytes gives four characters: length 4 gives 8 characters and
        // a terminator, 9 bytes in all.
        EXPECT_EQ(strlen(out.get()) + 1, ((length + 2) / 3) * 4 + 1);
        EXPECT_LE(strlen(out.get()) + 1, base64Capacity(length));

        // The longest text, 181 bytes, encodes to 244 characters. FixedString has to hold them
        // uncut, or the comparison below fails.
        FixedString back(out.get(), StringKind::Base64);
        back.recode(StringKind::Plain);
        EXPECT_EQ(std::string(back.text()), text) << length;
    }
}
