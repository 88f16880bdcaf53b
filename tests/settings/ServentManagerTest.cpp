/*
 * Tests the server manager's defaults, its firewall state, its count of agent versions and its
 * proxy settings, along with the helper that copies strings into fixed buffers. Most tests use the
 * manager built by the fixture and drive its state through method calls and public fields.
 * Timeouts depend on the fake clock, and log messages are only recorded while the matching switch
 * is on, so tests that count them set the mask first.
 */
#include "settings/ServentManager.h"

#include <cstring>
#include <string>

#include "settings/ManagerFixture.h"

namespace {

using SM = ServentManager;

HostAddr host(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return HostAddr(a << 24 | b << 16 | c << 8 | d, 7144); }

class ServentManagerTest : public ManagerFixture {
protected:
    // Counts exact matches of the whole message, each true comparison adding one. Unlike the
    // fixture's logged, this shows when a message was written twice.
    size_t countLogged(const std::string& text)
    {
        size_t n = 0;
        for (const auto& line : recorder.lines()) n += line.second == text;
        return n;
    }
};

TEST_F(ServentManagerTest, ConstructionSetsEveryDefault)
{
    // The logging switches are reset by construction even when set before.
    logSwitches().mask = 0x1E;
    logSwitches().pauseLog = true;
    // Set before the constructor runs, because startTime is taken from the clock at that moment.
    fake.setTime(1234567);
    // A second manager is needed: the fixture's own was built before the switches and the clock
    // were changed, so it could not show what construction does to them.
    ServentManager m(fake);

    EXPECT_EQ(m.serverPort, 7144);
    EXPECT_TRUE(m.autoServe);
    EXPECT_STREQ(m.forceIP, "");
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
    EXPECT_FALSE(m.cookieList.persistent);
    EXPECT_FALSE(m.networkID.isNonZero());

    EXPECT_TRUE(m.autoConnect);
    EXPECT_STREQ(m.lookupHost, "");
    EXPECT_EQ(m.tryoutDelay, 10);
    EXPECT_EQ(m.refreshHTML, 5);
    EXPECT_EQ(m.relayBroadcast, 300);
    EXPECT_EQ(m.queryTTL, 7);
    EXPECT_EQ(m.autoRelayKeep, 2);
    EXPECT_FALSE(m.autoIDLEkill);
    EXPECT_STREQ(m.password, "");

    EXPECT_EQ(m.logMask(), 0u);
    EXPECT_FALSE(m.pauseLog());
    EXPECT_EQ(fake.idleSleepTime, 10);
    EXPECT_TRUE(m.useFlowControl);
    EXPECT_FALSE(m.ignoreRootMsg);

    EXPECT_EQ(m.notifyMask, 0xFFFFu);
    EXPECT_EQ(m.allowServer1, 0xFFu);
    EXPECT_EQ(m.allowServer2, SM::allowBroadcast);

    EXPECT_EQ(m.ownHost(), HostAddr(0x7F000001u, 7144));
    EXPECT_EQ(m.startTime, 1234567u);
    EXPECT_EQ(m.firewallState, SM::firewallUnknown);
    EXPECT_STREQ(m.updateURL, "");
    EXPECT_EQ(m.shutdownCountdown, 0);
    EXPECT_FALSE(m.restartServers);
    EXPECT_TRUE(m.forceLookup);
    EXPECT_EQ(m.streamsServed, 0u);
    EXPECT_FALSE(m.gnutellaMode);

    // The list of originated ids has its full capacity of 500 from the start, while none of them
    // is in use yet.
    EXPECT_EQ(m.originatedIds.size(), 500);
    EXPECT_EQ(m.originatedIds.countActive(), 0);
    EXPECT_TRUE(m.nodeId.isNonZero());
    EXPECT_EQ(m.nodeId.version(), 4509u);
    EXPECT_EQ(m.filters.count(), 2);
    EXPECT_TRUE(m.matchesFilter(AddressFilter::flagNetwork, host(8, 8, 8, 8)));

    std::array<AgentVersion, SM::maxAgentVersions> versions;
    EXPECT_EQ(m.copyAgentVersions(versions), 0);
    EXPECT_EQ(m.hostCache.countHostsOfType(hostServent), 0);

    EXPECT_EQ(m.proxyType, SM::proxyNone);
    EXPECT_STREQ(m.proxyHost, "");
    EXPECT_EQ(m.proxyPort, -1);
    EXPECT_FALSE(m.proxyAuthenticate);
    EXPECT_STREQ(m.proxyLogin, "");
    EXPECT_STREQ(m.proxyPass, "");
}

TEST_F(ServentManagerTest, TwoManagersHaveDifferentSessionIds)
{
    // Both managers draw on the same fake services, so their ids differ only if each construction
    // produces a fresh one.
    ServentManager other(fake);
    EXPECT_FALSE(servents->nodeId.equals(other.nodeId));
}

TEST_F(ServentManagerTest, FirewallStateLogsOnlyChanges)
{
    logSwitches().mask = LogSwitches::debugBit;
    // The state is already unknown after construction, so setting it again is no change and must
    // log nothing.
    servents->setFirewallState(SM::firewallUnknown);
    EXPECT_EQ(countLogged("Firewall is set to UNKNOWN"), 0u);
    servents->setFirewallState(SM::firewallOn);
    servents->setFirewallState(SM::firewallOn);
    servents->setFirewallState(SM::firewallOff);
    EXPECT_EQ(countLogged("Firewall is set to ON"), 1u);
    EXPECT_EQ(countLogged("Firewall is set to OFF"), 1u);
    EXPECT_EQ(servents->firewallState, SM::firewallOff);
    EXPECT_STREQ(firewallStateName(2), "UNKNOWN");
}

TEST_F(ServentManagerTest, FirewallTransitions)
{
    logSwitches().mask = LogSwitches::debugBit;

    servents->noteListenersStarting();
    EXPECT_EQ(servents->firewallState, SM::firewallUnknown);
    servents->forceNormal = true;
    // With forceNormal set, the state goes straight to off without waiting for a connection.
    // Without it, each start of the listeners returns the state to unknown, even from off, as the
    // third call shows.
    servents->noteListenersStarting();
    EXPECT_EQ(servents->firewallState, SM::firewallOff);
    servents->forceNormal = false;
    servents->noteListenersStarting();
    EXPECT_EQ(servents->firewallState, SM::firewallUnknown);

    // Connections from the LAN ranges prove nothing; one from outside does.
    servents->noteIncomingFrom(host(127, 0, 0, 1));
    servents->noteIncomingFrom(host(192, 168, 1, 5));
    servents->noteIncomingFrom(host(172, 31, 0, 1));
    servents->noteIncomingFrom(host(10, 9, 9, 9));
    EXPECT_EQ(servents->firewallState, SM::firewallUnknown);
    servents->noteIncomingFrom(host(203, 0, 113, 5));
    EXPECT_EQ(servents->firewallState, SM::firewallOff);

    // Stopping turns the state to on even though an outside connection had just proved the node
    // reachable.
    servents->noteServingStopped();
    EXPECT_EQ(servents->firewallState, SM::firewallOn);
}

TEST_F(ServentManagerTest, FirewallTimeoutNeedsUnknownStateAndMoreThanTheTimeout)
{
    logSwitches().mask = LogSwitches::debugBit;
    uint32_t since = fake.getTime();

    // 30 seconds equals the default firewallTimeout. The comparison is strict, so the state may
    // change only from the 31st second on.
    fake.advance(30);
    servents->checkFirewallTimeout(since);
    EXPECT_EQ(servents->firewallState, SM::firewallUnknown) << "exactly the timeout is not enough";
    // A start time of 0 means that no listener has started. Taken as a real time, it would make
    // the wait look as long as the clock's whole value.
    servents->checkFirewallTimeout(0);
    EXPECT_EQ(servents->firewallState, SM::firewallUnknown) << "the listener never started";

    fake.advance(1);
    // 31 seconds have now passed, so the timeout itself is met and only the state being off holds
    // the change back.
    servents->setFirewallState(SM::firewallOff);
    servents->checkFirewallTimeout(since);
    EXPECT_EQ(servents->firewallState, SM::firewallOff) << "a reachable node stays reachable";

    servents->setFirewallState(SM::firewallUnknown);
    servents->checkFirewallTimeout(since);
    EXPECT_EQ(servents->firewallState, SM::firewallOn);
    EXPECT_EQ(countLogged("Server has had no incoming connections"), 1u);
}

TEST_F(ServentManagerTest, AgentVersionTableCountsSixteenDistinctVersions)
{
    // Offers 0x1000 to 0x1013, twenty versions for a table of sixteen. The first sixteen, up to
    // 0x100F, are listed and the last four are dropped rather than replacing earlier ones.
    for (uint32_t v = 0; v < 20; ++v) servents->recordAgentVersion(0x1000 + v);
    servents->recordAgentVersion(0x1000);
    servents->recordAgentVersion(0x1000);
    servents->recordAgentVersion(0x1013);  // never listed, never counted

    std::array<AgentVersion, SM::maxAgentVersions> versions;
    ASSERT_EQ(servents->copyAgentVersions(versions), 16);
    EXPECT_EQ(versions[0].version, 0x1000u);
    // One from the loop and two from the repeated calls: a full table still counts versions it
    // already lists.
    EXPECT_EQ(versions[0].count, 3u);
    EXPECT_EQ(versions[15].version, 0x100Fu);
    EXPECT_EQ(versions[15].count, 1u);

    servents->clearAgentVersions();
    EXPECT_EQ(servents->copyAgentVersions(versions), 0);
    // The version refused before now finds room, so clearing frees the places and does not just
    // reset the counts.
    servents->recordAgentVersion(0x1013);
    EXPECT_EQ(servents->copyAgentVersions(versions), 1);
}

// The running program asks its settings, through the address hook, whether a
// name can be left to the proxy; this manager answers in the same way.
const ServentManager* hookSettings = nullptr;
// The hook is a plain function without arguments, so it can reach the test's manager only through
// hookSettings. The null check comes first, which lets it answer false when no manager is set.
bool hookProxyResolvesNames() { return hookSettings && hookSettings->proxyActive() && hookSettings->proxyResolvesNames(); }

TEST_F(ServentManagerTest, NamedHostsAreUsableOnlyThroughAProxyThatResolvesNames)
{
    hookSettings = servents.get();
    setProxyCanResolveHook(hookProxyResolvesNames);
    // Only the name is filled in and no IP is set, so whether this address is usable rests on the
    // proxy's ability to resolve it.
    HostAddr named;
    std::strcpy(named.name, "example.org");

    struct Case {
        int32_t type;
        const char* proxyHost;
        bool usable;
    };
    // A proxy counts only if it has a host and its type can pass on names. Plain SOCKS4 carries
    // just an IP address, while SOCKS4a, SOCKS5 and HTTP accept names. The last row shows that a
    // type outside the known ones never makes a name usable.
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
        copySetting(servents->proxyHost, c.proxyHost);
        EXPECT_EQ(servents->proxyActive() && servents->proxyResolvesNames(), c.usable) << c.type << " " << c.proxyHost;
        // Asks the same question through the address and its hook, which must agree with the
        // manager's direct answer above.
        EXPECT_EQ(named.isUsable(), c.usable) << c.type << " " << c.proxyHost;
    }
    // The hook and the pointer are global and outlive this test, while the manager is destroyed in
    // TearDown. Left in place, a later address check would go through a dangling pointer.
    setProxyCanResolveHook(nullptr);
    hookSettings = nullptr;
    EXPECT_FALSE(named.isUsable()) << "without settings to ask, a name is not usable";
}

TEST_F(ServentManagerTest, CopySettingCutsAndAlwaysTerminates)
{
    char small[8];
    // Filling the buffer with x leaves no zero byte in it, so a missing terminator could not go
    // unnoticed.
    std::memset(small, 'x', sizeof small);
    copySetting(small, "abcdefghijkl");
    // Eight bytes hold seven characters and the terminator, so the text is cut after g.
    EXPECT_STREQ(small, "abcdefg");
    copySetting(small, "ab");
    EXPECT_STREQ(small, "ab");
    copySetting(small, nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(small[7], 0);
}

}  // namespace
