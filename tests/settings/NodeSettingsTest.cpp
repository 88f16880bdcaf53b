/*
 * Drives the node's settings and its run-time state directly, without starting a node: a test
 * changes a setting or reports an event, then reads back the resulting state. The state is built
 * on the settings and consults them later, so a change to forceNormal or the proxy fields shows in
 * its next decision. Time moves when a test advances the fake clock, which makes the timeout
 * limits exact. Tests that count log lines turn the debug bit on first, because logging starts
 * with an empty mask.
 */
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

#include <cstring>
#include <string>

#include "core/LockedText.h"

#include "settings/ManagerFixture.h"

namespace {

using SM = NodeSettings;

// Packs four octets with the first one highest, so 192, 168, 1, 5 becomes 0xC0A80105. Nothing is
// masked: an octet above 255 would spill into its neighbour.
HostAddr host(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return HostAddr(a << 24 | b << 16 | c << 8 | d, 7144); }

class NodeSettingsTest : public ManagerFixture {
protected:
    size_t countLogged(const std::string& text) { return size_t(recorder.count(text)); }
};

TEST_F(NodeSettingsTest, ConstructionSetsEveryDefault)
{
    // The logging switches are reset by construction even when set before.
    logSwitches().mask = 0x1E;
    logSwitches().pauseLog = true;
    // The clock has to be set before the state is built, because construction takes startTime from
    // it.
    fake.setTime(1234567);
    NodeSettings m(fake);
    NodeState r(fake, m);

    EXPECT_EQ(m.serverPort, 7144);
    EXPECT_TRUE(m.autoServe);
    EXPECT_STREQ(m.forceIP.get().text(), "");
    EXPECT_FALSE(m.isRoot);
    EXPECT_EQ(m.maxBitrate, 128);
    EXPECT_EQ(m.maxStreams, 0);
    EXPECT_EQ(m.maxIncoming, 6);
    EXPECT_EQ(m.maxOutgoing, 3);
    EXPECT_EQ(m.maxTryout, 10);
    EXPECT_EQ(m.minConnected, 3);
    EXPECT_EQ(m.maxPreviewTime, 300);
    EXPECT_EQ(m.maxPreviewWait, 300);
    EXPECT_EQ(m.serventBandwidth, 1000);
    EXPECT_EQ(m.firewallTimeout, 30);
    EXPECT_FALSE(m.forceNormal);
    EXPECT_TRUE(m.rootMsg.isEmpty());
    EXPECT_EQ(m.authType, SM::authCookie);
    EXPECT_FALSE(m.cookiesPersist);
    EXPECT_FALSE(m.networkID.isNonZero());

    EXPECT_TRUE(m.autoConnect);
    EXPECT_STREQ(m.lookupHost.get().text(), "");
    EXPECT_EQ(m.tryoutDelay, 10);
    EXPECT_EQ(m.refreshHTML, 5);
    EXPECT_EQ(m.relayBroadcast, 300);
    EXPECT_EQ(m.queryTTL, 7);
    EXPECT_EQ(m.autoRelayKeep, 2);
    EXPECT_FALSE(m.autoIDLEkill);
    EXPECT_STREQ(m.password.get().text(), "");

    EXPECT_EQ(m.logMask(), 0u);
    EXPECT_FALSE(m.pauseLog());
    EXPECT_EQ(m.idleSleepTime, 10);
    EXPECT_TRUE(m.useFlowControl);
    EXPECT_FALSE(m.ignoreRootMsg);

    EXPECT_EQ(m.notifyMask, 0xFFFFu);
    EXPECT_EQ(m.allowServer1, 0xFFu);
    EXPECT_EQ(m.allowServer2, SM::allowBroadcast);

    EXPECT_EQ(r.ownHost(), HostAddr(0x7F000001u, 7144));
    EXPECT_EQ(r.startTime, 1234567u);
    EXPECT_EQ(r.firewallState, SM::firewallUnknown);
    EXPECT_STREQ(r.updateURL.get().text(), "");
    EXPECT_EQ(r.shutdownCountdown, 0);
    EXPECT_FALSE(r.restartServers);
    EXPECT_TRUE(r.forceLookup);
    EXPECT_EQ(r.streamsServed, 0u);
    EXPECT_FALSE(m.gnutellaMode);

    EXPECT_EQ(r.originatedIds.size(), 500);
    EXPECT_EQ(r.originatedIds.countActive(), 0);
    EXPECT_TRUE(r.nodeId.isNonZero());
    EXPECT_EQ(r.nodeId.version(), 4509u);
    EXPECT_EQ(m.filters.count(), 2);
    EXPECT_TRUE(m.matchesFilter(AddressFilter::flagNetwork, host(8, 8, 8, 8)));

    std::array<AgentVersion, NodeState::maxAgentVersions> versions;
    EXPECT_EQ(r.copyAgentVersions(versions), 0);
    EXPECT_EQ(r.hostCache.countHostsOfType(hostServent), 0);

    EXPECT_EQ(m.proxyType, SM::proxyNone);
    EXPECT_STREQ(m.proxyHost.get().text(), "");
    EXPECT_EQ(m.proxyPort, -1);
    EXPECT_FALSE(m.proxyAuthenticate);
    EXPECT_STREQ(m.proxyLogin.get().text(), "");
    EXPECT_STREQ(m.proxyPass.get().text(), "");
}

TEST_F(NodeSettingsTest, TwoManagersHaveDifferentSessionIds)
{
    // Both states draw on the same fake services, so their ids differ only if each construction
    // takes fresh random numbers.
    NodeSettings otherSettings(fake);
    NodeState other(fake, otherSettings);
    EXPECT_FALSE(state->nodeId.equals(other.nodeId));
}

TEST_F(NodeSettingsTest, FirewallStateLogsOnlyChanges)
{
    // Without this bit the zero count below would prove nothing, as the message would be missing
    // in either case.
    logSwitches().mask = LogSwitches::debugBit;
    state->setFirewallState(SM::firewallUnknown);
    EXPECT_EQ(countLogged("Firewall is set to UNKNOWN"), 0u);
    state->setFirewallState(SM::firewallOn);
    state->setFirewallState(SM::firewallOn);
    state->setFirewallState(SM::firewallOff);
    EXPECT_EQ(countLogged("Firewall is set to ON"), 1u);
    EXPECT_EQ(countLogged("Firewall is set to OFF"), 1u);
    EXPECT_EQ(state->firewallState, SM::firewallOff);
    EXPECT_STREQ(firewallStateName(2), "UNKNOWN");
}

TEST_F(NodeSettingsTest, FirewallTransitions)
{
    logSwitches().mask = LogSwitches::debugBit;

    // With forceNormal off, starting the listeners leaves the question open; with it on, the node
    // counts as reachable at once. The third call shows that a restart also discards an earlier
    // "off" and returns to unknown.
    state->noteListenersStarting();
    EXPECT_EQ(state->firewallState, SM::firewallUnknown);
    servents->forceNormal = true;
    state->noteListenersStarting();
    EXPECT_EQ(state->firewallState, SM::firewallOff);
    servents->forceNormal = false;
    state->noteListenersStarting();
    EXPECT_EQ(state->firewallState, SM::firewallUnknown);

    // Connections from the LAN ranges prove nothing; one from outside does.
    state->noteIncomingFrom(host(127, 0, 0, 1));
    state->noteIncomingFrom(host(192, 168, 1, 5));
    state->noteIncomingFrom(host(172, 31, 0, 1));
    state->noteIncomingFrom(host(10, 9, 9, 9));
    EXPECT_EQ(state->firewallState, SM::firewallUnknown);
    // Nor does a client over IPv6, from wherever: peers reach this node over IPv4 only.
    const uint8_t outside6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    state->noteIncomingFrom(HostAddr::fromIPv6(outside6, 40000));
    EXPECT_EQ(state->firewallState, SM::firewallUnknown);
    state->noteIncomingFrom(host(203, 0, 113, 5));
    EXPECT_EQ(state->firewallState, SM::firewallOff);

    // Stopping overrides even a proven "off": a node that no longer serves cannot be reached.
    state->noteServingStopped();
    EXPECT_EQ(state->firewallState, SM::firewallOn);
}

TEST_F(NodeSettingsTest, FirewallTimeoutNeedsUnknownStateAndMoreThanTheTimeout)
{
    logSwitches().mask = LogSwitches::debugBit;
    uint32_t since = fake.getTime();

    // The default timeout is 30 seconds and the comparison is strict: 30 elapsed seconds change
    // nothing, while the 31 reached further down do.
    fake.advance(30);
    state->checkFirewallTimeout(since);
    EXPECT_EQ(state->firewallState, SM::firewallUnknown) << "exactly the timeout is not enough";
    // A start time of 0 means no listener is running, so it must not be taken as a very long wait.
    state->checkFirewallTimeout(0);
    EXPECT_EQ(state->firewallState, SM::firewallUnknown) << "the listener never started";

    fake.advance(1);
    state->setFirewallState(SM::firewallOff);
    state->checkFirewallTimeout(since);
    EXPECT_EQ(state->firewallState, SM::firewallOff) << "a reachable node stays reachable";

    state->setFirewallState(SM::firewallUnknown);
    state->checkFirewallTimeout(since);
    EXPECT_EQ(state->firewallState, SM::firewallOn);
    // Of the four checks, just the last one changes the state, and so just one message is logged.
    EXPECT_EQ(countLogged("Server has had no incoming connections"), 1u);
}

TEST_F(NodeSettingsTest, AgentVersionTableCountsSixteenDistinctVersions)
{
    // Versions 0x1000 to 0x1013 arrive, but the table has 16 places: 0x1000 to 0x100F fill it and
    // the last four are dropped. The two repeats below raise 0x1000 from 1 to 3, since a full
    // table still counts the versions it lists.
    for (uint32_t v = 0; v < 20; ++v) state->recordAgentVersion(0x1000 + v);
    state->recordAgentVersion(0x1000);
    state->recordAgentVersion(0x1000);
    state->recordAgentVersion(0x1013);  // never listed, never counted

    std::array<AgentVersion, NodeState::maxAgentVersions> versions;
    ASSERT_EQ(state->copyAgentVersions(versions), 16);
    EXPECT_EQ(versions[0].version, 0x1000u);
    EXPECT_EQ(versions[0].count, 3u);
    EXPECT_EQ(versions[15].version, 0x100Fu);
    EXPECT_EQ(versions[15].count, 1u);

    state->clearAgentVersions();
    EXPECT_EQ(state->copyAgentVersions(versions), 0);
    // The version refused earlier is accepted now, which shows that clearing frees the places as
    // well as the counts.
    state->recordAgentVersion(0x1013);
    EXPECT_EQ(state->copyAgentVersions(versions), 1);
}

// Whether a name can be left to the proxy is asked of this node's settings:
// the host cache keeps a named host only then.
TEST_F(NodeSettingsTest, NamedHostsAreUsableOnlyThroughAProxyThatResolvesNames)
{
    HostAddr named;
    std::strcpy(named.name, "example.org");

    struct Case {
        int32_t type;
        const char* proxyHost;
        bool usable;
    };
    // SOCKS4 carries numeric addresses only, while 4a and 5 can pass a name on. An empty proxy
    // host means no proxy, whatever the type, and the unknown type 5 must not count as resolving
    // names.
    const Case cases[] = {
        {SM::proxyNone, "proxy.lan", false},
        {SM::proxyHttp, "", false},
        {SM::proxyHttp, "proxy.lan", true},
        {SM::proxySocks4, "proxy.lan", false},
        {SM::proxySocks4a, "proxy.lan", true},
        {SM::proxySocks5, "proxy.lan", true},
        {5, "proxy.lan", false},
    };
    for (const Case& c : cases) {
        servents->proxyType = c.type;
        servents->proxyHost.set(c.proxyHost);
        EXPECT_EQ(servents->proxyActive() && servents->proxyResolvesNames(), c.usable) << c.type << " " << c.proxyHost;
        EXPECT_EQ(named.isUsable(servents->proxyResolvesNames()), c.usable) << c.type << " " << c.proxyHost;
        // Emptied in each round, or a host remembered under an earlier proxy would still be
        // counted under one that cannot resolve it.
        state->hostCache.clear();
        state->hostCache.rememberHost(named, hostServent, 0, UniqueId());
        EXPECT_EQ(state->hostCache.countHostsOfType(hostServent), c.usable ? 1 : 0) << c.type << " " << c.proxyHost;
    }
    HostCache alone(fake);
    alone.rememberHost(named, hostServent, 0, UniqueId());
    EXPECT_EQ(alone.countHostsOfType(hostServent), 0) << "without settings to ask, a name is not usable";
}

TEST_F(NodeSettingsTest, TextSettingsAreCutToTheirCapacity)
{
    struct Case {
        size_t capacity;
        const char* text;
        std::string kept;
    };
    const std::string longest(300, 'y');
    // Capacity includes the terminator, so 8 keeps 7 characters and 1 keeps none. A second limit
    // applies to large buffers: with capacity 500, the 300 characters are still cut to 255. A null
    // text empties the setting.
    const Case cases[] = {
        {8, "abcdefghijkl", "abcdefg"}, {8, "ab", "ab"}, {8, nullptr, ""},
        {1, "abc", ""},                 {500, longest.c_str(), longest.substr(0, 255)},
    };
    for (const Case& c : cases) {
        LockedText text(c.capacity);
        // Filled first, so that a null text which merely left the old value in place would be
        // noticed.
        text.set("x");
        text.set(c.text);
        EXPECT_EQ(text.get().text(), c.kept) << c.capacity;
    }
    EXPECT_EQ(servents->password.capacity(), 64u);
    EXPECT_EQ(servents->proxyHost.capacity(), 128u);
}

}  // namespace
