#include <gtest/gtest.h>

#include <string>

#include "core/Log.h"
#include "formats/Cookie.h"
#include "support/FakeServices.h"

namespace {

constexpr uint32_t ipOf(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

class CookieListTest : public ::testing::Test {
protected:
    FakeServices fake{5000};
    CookieList cookies;
};

TEST_F(CookieListTest, ContainsNeedsSameIpAndIdenticalId)
{
    Cookie held("ABCDEF", ipOf(10, 0, 0, 1));
    ASSERT_TRUE(cookies.add(held, fake.getTime()));
    EXPECT_TRUE(cookies.contains(Cookie("ABCDEF", ipOf(10, 0, 0, 1))));
    EXPECT_FALSE(cookies.contains(Cookie("abcdef", ipOf(10, 0, 0, 1))));
    EXPECT_FALSE(cookies.contains(Cookie("ABCDEF", ipOf(10, 0, 0, 2))));
    EXPECT_FALSE(cookies.contains(Cookie("ABCDE", ipOf(10, 0, 0, 1))));
}

TEST_F(CookieListTest, EmptyCookieIsNeverContained)
{
    // Empty slots hold ip 0 and an empty id; neither half alone may match them.
    EXPECT_FALSE(cookies.contains(Cookie("", 0)));
    EXPECT_FALSE(cookies.contains(Cookie("", ipOf(1, 2, 3, 4))));
    EXPECT_FALSE(cookies.contains(Cookie("X", 0)));
}

TEST_F(CookieListTest, AddingTheSameCookieTwiceFails)
{
    EXPECT_TRUE(cookies.add(Cookie("ID1", ipOf(10, 0, 0, 1)), fake.getTime()));
    EXPECT_FALSE(cookies.add(Cookie("ID1", ipOf(10, 0, 0, 1)), fake.getTime()));
    int held = 0;
    for (const Cookie& c : cookies.list) held += c.ip != 0;
    EXPECT_EQ(held, 1);
}

TEST_F(CookieListTest, AddStampsTheCurrentTime)
{
    fake.setTime(123456);
    cookies.add(Cookie("ID", ipOf(10, 0, 0, 1)), fake.getTime());
    EXPECT_EQ(cookies.list[CookieList::maxCookies - 1].time, 123456u);  // empty slots tie; the last one wins
}

TEST_F(CookieListTest, ThirtyThirdCookieReplacesTheOldest)
{
    for (int i = 0; i < CookieList::maxCookies; ++i) {
        ASSERT_TRUE(cookies.add(Cookie(("ID" + std::to_string(i)).c_str(), ipOf(10, 0, 0, 1 + i)), fake.getTime()));
        fake.advance(1);
    }
    ASSERT_TRUE(cookies.add(Cookie("NEW", ipOf(10, 0, 1, 1)), fake.getTime()));
    EXPECT_FALSE(cookies.contains(Cookie("ID0", ipOf(10, 0, 0, 1))));
    EXPECT_TRUE(cookies.contains(Cookie("NEW", ipOf(10, 0, 1, 1))));
    for (int i = 1; i < CookieList::maxCookies; ++i)
        EXPECT_TRUE(cookies.contains(Cookie(("ID" + std::to_string(i)).c_str(), ipOf(10, 0, 0, 1 + i)))) << i;
}

TEST_F(CookieListTest, EqualTimesReplaceTheHighestNumberedSlot)
{
    for (int i = 0; i < CookieList::maxCookies; ++i) cookies.add(Cookie(("ID" + std::to_string(i)).c_str(), ipOf(10, 0, 0, 1 + i)), fake.getTime());
    cookies.add(Cookie("NEW", ipOf(10, 0, 1, 1)), fake.getTime());
    EXPECT_STREQ(cookies.list[CookieList::maxCookies - 1].id, "NEW");
}

TEST_F(CookieListTest, RemoveEmptiesOnlyMatchingSlots)
{
    cookies.add(Cookie("KEEP", ipOf(10, 0, 0, 1)), fake.getTime());
    cookies.add(Cookie("GONE", ipOf(10, 0, 0, 1)), fake.getTime());
    cookies.remove(Cookie("GONE", ipOf(10, 0, 0, 1)));
    EXPECT_FALSE(cookies.contains(Cookie("GONE", ipOf(10, 0, 0, 1))));
    EXPECT_TRUE(cookies.contains(Cookie("KEEP", ipOf(10, 0, 0, 1))));
    EXPECT_TRUE(cookies.add(Cookie("GONE", ipOf(10, 0, 0, 1)), fake.getTime()));
}

TEST_F(CookieListTest, ClearEmptiesEverySlot)
{
    cookies.add(Cookie("ID", ipOf(10, 0, 0, 1)), fake.getTime());
    cookies.clear();
    for (const Cookie& c : cookies.list) EXPECT_TRUE(c.isEmpty());
}

TEST(CookieTest, IdIsCutTo63Characters)
{
    const std::string longId(100, 'Z');
    Cookie c(longId.c_str(), 1);
    EXPECT_EQ(std::string(c.id), longId.substr(0, 63));
}

TEST(CookieLogTest, AddedCookieLogsSlotAndAddressButNotTheId)
{
    FakeServices fake;
    RecordingAppHost host;
    logSwitches().set(LogSwitches::debugBit, true);
    CookieList cookies;
    cookies.add(Cookie("SECRET0123", ipOf(192, 168, 1, 5)), fake.getTime());
    logSwitches().set(LogSwitches::debugBit, false);

    auto lines = host.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogType::Debug);
    EXPECT_EQ(lines[0].second.rfind("Added cookie", 0), 0u);
    EXPECT_NE(lines[0].second.find("31"), std::string::npos);
    EXPECT_NE(lines[0].second.find("192.168.1.5"), std::string::npos);
    EXPECT_EQ(lines[0].second.find("SECRET"), std::string::npos);
}

}  // namespace
