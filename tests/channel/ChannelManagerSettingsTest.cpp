/*
 * Checks what a freshly built ChannelManager holds before a channel exists: its default limits and
 * intervals, its own broadcast identifier, and the collaborators passed to it. Each test builds
 * its own fake services, settings and state, so nothing carries over between them.
 */
#include "channel/ChannelManager.h"

#include <gtest/gtest.h>

#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "support/FakeServices.h"

namespace {

TEST(ChannelManagerSettingsTest, ConstructionSetsTheChannelDefaults)
{
    FakeServices fake;
    RecordingAppHost host;
    NodeSettings servents(fake);
    NodeState state(fake, servents);
    ChannelManager m(fake, servents, state, host);
    EXPECT_EQ(m.broadcastMsgInterval, 10);
    EXPECT_EQ(m.deadHitAge, 600);
    EXPECT_EQ(m.forceReadDelay, 0);
    EXPECT_EQ(m.icyMetaInterval, 8192);
    EXPECT_EQ(m.maxStreamsPerChannel, 0);
    EXPECT_TRUE(m.broadcastMsg.isEmpty());
    EXPECT_EQ(m.minBroadcastTTL, 1);
    EXPECT_EQ(m.maxBroadcastTTL, 7);
    EXPECT_EQ(m.pushTimeout, 60);
    EXPECT_EQ(m.pushTries, 5);
    EXPECT_EQ(m.maxPushHops, 8);
    EXPECT_EQ(m.maxUptime, 0);
    EXPECT_EQ(m.autoQuery, 0);
    EXPECT_EQ(m.lastAutoQueryTime, 0u);
    EXPECT_EQ(m.bumpskips, 50);
}

TEST(ChannelManagerSettingsTest, BroadcastIdIsGeneratedPerManager)
{
    FakeServices fake;
    RecordingAppHost host;
    NodeSettings servents(fake);
    NodeState state(fake, servents);
    // Both managers are built from the same services, settings and state, so a difference between
    // their identifiers can only come from generating one anew in each construction.
    ChannelManager first(fake, servents, state, host);
    ChannelManager second(fake, servents, state, host);
    EXPECT_TRUE(first.broadcastID.isNonZero());
    EXPECT_EQ(first.broadcastID.version(), 4509u);
    EXPECT_FALSE(first.broadcastID.equals(second.broadcastID));
}

TEST(ChannelManagerSettingsTest, KeepsTheServicesSettingsAndFrontEndItIsHanded)
{
    FakeServices fake;
    RecordingAppHost host;
    NodeSettings servents(fake);
    NodeState state(fake, servents);
    ChannelManager m(fake, servents, state, host);
    // Addresses are compared, not contents, so a manager that kept a copy would fail. The four
    // objects are declared before the manager and therefore outlive it.
    EXPECT_EQ(&m.sys, &fake);
    EXPECT_EQ(&m.settings, &servents);
    EXPECT_EQ(&m.state, &state);
    EXPECT_EQ(&m.host, &host);
}

}  // namespace
