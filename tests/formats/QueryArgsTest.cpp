/*
 * Walks query strings with nextQueryArg and checks the pairs, the returned position and the
 * cutting of long parts, then checks how queryArgBool and queryArgInt read a single value.
 * nextQueryArg takes a position and returns the next one, so a caller feeds its result back in
 * until it is null.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "formats/QueryArgs.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs allArgs(const char* text)
{
    Pairs pairs;
    char name[64];
    char value[64];
    // Each result is the start of the next call. Null ends the loop before the buffers are used,
    // so a pair is added only when a call found one.
    for (const char* p = text; (p = nextQueryArg(p, name, value));) pairs.emplace_back(name, value);
    return pairs;
}

TEST(QueryArgsTest, SplitsPairsInOrder)
{
    EXPECT_EQ(allArgs("page=chan&id=AB"), (Pairs{{"page", "chan"}, {"id", "AB"}}));
    EXPECT_EQ(allArgs("flag"), (Pairs{{"flag", ""}}));
    EXPECT_EQ(allArgs("a=&b=2"), (Pairs{{"a", ""}, {"b", "2"}}));
    EXPECT_EQ(allArgs("url=http://x/?q=1&n=2"), (Pairs{{"url", "http://x/?q=1"}, {"n", "2"}}));
    EXPECT_EQ(allArgs("x=%41%26"), (Pairs{{"x", "%41%26"}}));  // left encoded for the caller
    EXPECT_TRUE(allArgs("").empty());
    EXPECT_TRUE(allArgs(nullptr).empty());
}

TEST(QueryArgsTest, ReturnsPositionAfterTheAmpersand)
{
    const char* text = "a=1&b=2";
    char name[8], value[8];
    EXPECT_EQ(nextQueryArg(text, name, value), text + 4);
    // Offset 7 is the closing NUL and not null, so the last pair is still reported; the end shows
    // only on the call after it.
    EXPECT_EQ(nextQueryArg(text + 4, name, value), text + 7);
    EXPECT_EQ(nextQueryArg(text + 7, name, value), nullptr);
}

TEST(QueryArgsTest, LongNamesAndValuesAreCutButFullyConsumed)
{
    // The sizes come from the array types: 4 bytes hold three letters and the NUL, 3 bytes hold
    // two.
    char name[4];
    char value[3];
    const char* rest = nextQueryArg("longname=longvalue&next=1", name, value);
    EXPECT_STREQ(name, "lon");
    EXPECT_STREQ(value, "lo");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "next=1");
}

TEST(QueryArgsTest, BoolIsTrueOnlyForOne)
{
    EXPECT_TRUE(queryArgBool("1"));
    for (const char* v : {"0", "", "11", "true", " 1", "1 "}) EXPECT_FALSE(queryArgBool(v)) << v;
}

TEST(QueryArgsTest, IntReadsLeadingDecimal)
{
    const std::pair<const char*, int32_t> cases[] = {
        {"42", 42}, {"  -7", -7}, {"+3", 3}, {"12abc", 12}, {"abc", 0},
        {"", 0},    {"0x10", 0},  {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(queryArgInt(text), expected) << text;
}

}  // namespace
