/*
 * Checks that the agent text and numeric stamp agree with the version text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/Version.h"

TEST(VersionTest, AgentAndStampAreMadeFromTheVersion)
{
    EXPECT_STREQ(velmorayVersion, "0.119D");
    EXPECT_STREQ(velmorayAgent, "Velmoray/0.119D");
    EXPECT_EQ(std::strlen(velmorayAgent), sizeof "Velmoray/0.119D" - 1);
    EXPECT_EQ(velmorayVersionStamp, 4509u);

    // Hex digits after the point form the stamp, ending at '-'; without a point it is 0.
    struct Case {
        const char* version;
        unsigned stamp;
    } cases[] = {{"0.117B", 0x117B}, {"0.119F", 0x119F}, {"0.1200", 0x1200}, {"0.119-rc", 0x119}, {"119D", 0}};
    for (const Case& c : cases) EXPECT_EQ(versionText::stamp(c.version), c.stamp) << c.version;
}
