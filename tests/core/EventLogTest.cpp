/*
 * Checks the in-memory event log, the switches that gate the logging functions, the traffic
 * counters and a random number generator. The log tests share a fixture whose fake services supply
 * the log and a time of 5000, while a recording host collects the lines meant for the front end.
 * Free functions such as logMessage end up in that same fake log, so the tests call them and then
 * read back the shown lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "core/StatCounters.h"
#include "support/FakeServices.h"

namespace {

struct Shown {
    std::string text;
    uint32_t time;
    LogType type;
};

std::vector<Shown> shownLines(EventLog& log)
{
    std::vector<Shown> out;
    log.forEachShown([&](const EventLog::Line& l) { out.push_back({l.text, l.time, l.type}); });
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The switches are global and outlive a test, so they are cleared on both sides: a
        // left-over mask or pause would change which lines later tests see.
        logSwitches().mask = 0;
        logSwitches().pauseLog = false;
    }
    void TearDown() override
    {
        logSwitches().mask = 0;
        logSwitches().pauseLog = false;
    }
    FakeServices fake{5000};
    RecordingAppHost host;
};

}  // namespace

TEST_F(LogTest, LongMessageFillsContinuationSlots)
{
    std::string message(250, 'x');
    fake.log().write(message.c_str(), LogType::Channel, fake.getTime());
    auto lines = shownLines(fake.log());
    // A slot shows at most 99 characters, so 250 splits into 99 + 99 + 52. The first slot carries
    // the type and time; type None and time 0 go with the continuations.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text.size(), 99u);
    EXPECT_EQ(lines[1].text.size(), 99u);
    EXPECT_EQ(lines[2].text.size(), 52u);
    EXPECT_EQ(lines[0].type, LogType::Channel);
    EXPECT_EQ(lines[0].time, 5000u);
    EXPECT_EQ(lines[1].type, LogType::None);
    EXPECT_EQ(lines[2].time, 0u);
}

TEST_F(LogTest, RingShowsNewest999AfterWrapping)
{
    char text[16];
    for (int i = 1; i <= 1500; ++i) {
        snprintf(text, sizeof text, "m%d", i);
        fake.log().write(text, LogType::Debug, fake.getTime());
    }
    auto lines = shownLines(fake.log());
    ASSERT_EQ(lines.size(), 999u);
    // The newest 999 of 1500 start at 1500 - 999 + 1 = 502.
    EXPECT_EQ(lines.front().text, "m502");
    EXPECT_EQ(lines.back().text, "m1500");
    fake.log().clear();
    EXPECT_TRUE(shownLines(fake.log()).empty());
}

TEST_F(LogTest, GatesFollowMaskAndPause)
{
    struct Case {
        void (*entry)(const char*, ...);
        uint32_t bit;
        LogType type;
    };
    const Case cases[] = {
        {logDebugMessage, LogSwitches::debugBit, LogType::Debug},
        {logErrorMessage, LogSwitches::errorsBit, LogType::Error},
        {logNetworkMessage, LogSwitches::networkBit, LogType::Network},
        {logChannelMessage, LogSwitches::channelBit, LogType::Channel},
    };
    for (const Case& c : cases) {
        fake.log().clear();
        // The other bits of the low byte are all on, so silence proves that the function looks at
        // its own bit and not at the mask as a whole.
        logSwitches().mask = 0xFF & ~c.bit;
        c.entry("%s", "off");
        EXPECT_EQ(fake.log().linesWritten(), 0u);
        logSwitches().mask = c.bit;
        c.entry("on %d", 1);
        auto lines = shownLines(fake.log());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "on 1");
        EXPECT_EQ(lines[0].type, c.type);
    }
}

TEST_F(LogTest, PauseLeavesOnlyUnconditionalLines)
{
    logSwitches().mask = 0xFF;
    logSwitches().pauseLog = true;
    logErrorMessage("gated");
    logMessage("always");
    auto lines = shownLines(fake.log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "always");
    auto hostLines = host.lines();
    ASSERT_EQ(hostLines.size(), 1u);
    EXPECT_EQ(hostLines[0].second, "always");
}

TEST_F(LogTest, EmptyMessageReachesFrontEndOnly)
{
    logMessage("%s", "");
    EXPECT_EQ(fake.log().linesWritten(), 0u);
    EXPECT_EQ(host.lines().size(), 1u);
}

TEST_F(LogTest, TagsByType)
{
    EXPECT_STREQ(logTypeTag(LogType::None), "");
    EXPECT_STREQ(logTypeTag(LogType::Debug), "DBUG");
    EXPECT_STREQ(logTypeTag(LogType::Error), "EROR");
    EXPECT_STREQ(logTypeTag(LogType::Network), "GNET");
    EXPECT_STREQ(logTypeTag(LogType::Channel), "CHAN");
}

TEST(StatCounters, RatesUpdateOnlyAfterFiveSeconds)
{
    StatCounters s;
    s.reset();
    s.updateRates(100);
    s.add(StatCounters::bytesIn, 1000);
    // Only 4 seconds after the last update: the rate stays and so does the starting point, which
    // is why the next call divides 1000 bytes by 10 seconds and not by 6.
    s.updateRates(104);
    EXPECT_EQ(s.perSec(StatCounters::bytesIn), 0u);
    s.updateRates(110);
    EXPECT_EQ(s.perSec(StatCounters::bytesIn), 100u);
    EXPECT_EQ(s.total(StatCounters::bytesIn), 1000u);
    s.updateRates(120);
    EXPECT_EQ(s.perSec(StatCounters::bytesIn), 0u);

    // A busy node's byte counts pass 4 GiB: totals and rates go on counting.
    const uint64_t threeGiB = uint64_t(3) << 30;
    s.add(StatCounters::bytesOut, threeGiB);
    s.add(StatCounters::bytesOut, threeGiB);
    // 6 GiB over 6 seconds is 1 GiB per second; the total would not fit in 32 bits.
    s.updateRates(126);
    EXPECT_EQ(s.total(StatCounters::bytesOut), 2 * threeGiB);
    EXPECT_EQ(s.perSec(StatCounters::bytesOut), 2 * threeGiB / 6);
}

TEST(MwcRandom, FollowsTheTwoHalvesRecurrence)
{
    MwcRandom r;
    r.seed(1);
    // z = 36969*1 + 0, w = 18000*1 + 0; result = (z << 16) + w
    EXPECT_EQ(r.next(), (36969u << 16) + 18000u);
    // Each half becomes its multiplier times its low 16 bits, plus its high 16 bits. After one
    // step the halves are 36969 and 18000, both below 65536, so the high parts are 0 here.
    uint32_t z = 36969u * (36969u & 0xFFFF) + (36969u >> 16);
    uint32_t w = 18000u * (18000u & 0xFFFF) + (18000u >> 16);
    EXPECT_EQ(r.next(), (z << 16) + w);
}

TEST_F(LogTest, CopiedBatchesFollowTheShownOrder)
{
    char text[16];
    for (int i = 1; i <= 1200; ++i) {
        snprintf(text, sizeof text, "m%d", i);
        fake.log().write(text, LogType::Network, fake.getTime());
    }
    auto shown = shownLines(fake.log());
    std::vector<std::string> copied;
    EventLog::CopiedLine batch[7];
    // Batches of 7 do not divide 999 evenly: 142 full ones are followed by one of 5, then by 0,
    // which ends the loop. The start advances by the count returned, not by 7.
    for (int32_t first = 0;;) {
        int32_t n = fake.log().copyShown(first, batch, 7);
        if (n == 0) break;
        first += n;
        for (int32_t i = 0; i < n; ++i) copied.push_back(batch[i].text);
    }
    ASSERT_EQ(copied.size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(copied[i], shown[i].text);
    EXPECT_EQ(batch[0].type, LogType::Network);
}
