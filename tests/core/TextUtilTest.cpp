#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/FixedString.h"
#include "core/TextUtil.h"

TEST(TextUtilTest, TrimBlanks)
{
    struct Case {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {" \t value \t ", "value"}, {"a b", "a b"}, {"\t\t", ""}, {"", ""}, {"x\n ", "x\n"},
    };
    for (const Case& c : cases) {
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
    EXPECT_EQ(findNoCase(overlap, "AAB"), overlap + 1);
    EXPECT_EQ(findNoCase(text, "ogg"), nullptr);
    EXPECT_EQ(findNoCase(text, "MPEGX"), nullptr) << "the word runs past the end";
    EXPECT_EQ(findNoCase("", "a"), nullptr);
    EXPECT_EQ(findNoCase(text, ""), nullptr);
    EXPECT_EQ(findNoCase(nullptr, "a"), nullptr);
    EXPECT_EQ(findNoCase("a@b", "A`B"), nullptr) << "only letters fold";
}

TEST(TextUtilTest, QueryHelpers)
{
    const char* query = "cmd=apply&logDebug=1&name=Radio";
    EXPECT_STREQ(getQueryArg(query, "name="), "Radio");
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
        EXPECT_EQ(strlen(out.get()) + 1, ((length + 2) / 3) * 4 + 1);
        EXPECT_LE(strlen(out.get()) + 1, base64Capacity(length));

        FixedString back(out.get(), StringKind::Base64);
        back.recode(StringKind::Plain);
        EXPECT_EQ(std::string(back.text()), text) << length;
    }
}
