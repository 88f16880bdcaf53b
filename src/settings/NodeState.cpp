/*
 * Sets up the node's run-time state and works out whether peers can reach it. When the listeners
 * start, the firewall state goes to unknown, or to off with forceNormal; an outside IPv4
 * connection then turns it off, and a timeout spent in the unknown state turns it on. Those steps
 * go through setFirewallState, which logs real changes. Agent version counts are kept apart, under
 * their own lock.
 */
#include "settings/NodeState.h"

#include <atomic>

#include "core/Log.h"
#include "core/NameResolver.h"
#include "core/SystemServices.h"

const char* firewallStateName(int32_t state)
{
    switch (state) {
    case NodeSettings::firewallOff:
        return "OFF";
    case NodeSettings::firewallOn:
        return "ON";
    default:
        return "UNKNOWN";
    }
}

NodeState::NodeState(SystemServices& services, const NodeSettings& nodeSettings)
    : sys(services), settings(nodeSettings), hostCache(services, &nodeSettings)
{
    hostCache.clear();
    cookieList.clear();
    clearAgentVersions();
    startTime = sys.getTime();
    nodeId.generate(sys);
    ownIP = 0x7F000001u;
    firewallState = NodeSettings::firewallUnknown;
    forceLookup = true;
    originatedIds.init(originatedIdCapacity);
    streamsServed = 0;
    shutdownCountdown = 0;
    restartServers = false;
}

void NodeState::followForcedAddress()
{
    const FixedString forced = settings.forceIP.get();
    if (!forced.isEmpty()) ownIP = resolveIPv4(forced.text());
}

void NodeState::setFirewallState(int32_t state)
{
    // The exchange swaps and reads in one step, so when two threads report the same new state only
    // one of them logs it.
    int32_t previous = firewallState.exchange(state, std::memory_order_relaxed);
    if (previous != state) logDebugMessage("Firewall is set to %s", firewallStateName(state));
}

void NodeState::noteListenersStarting()
{
    setFirewallState(settings.forceNormal ? NodeSettings::firewallOff : NodeSettings::firewallUnknown);
}

void NodeState::noteIncomingFrom(const HostAddr& remote)
{
    // The firewall state tells peers whether this node takes IPv4
    // connections; a client over IPv6 says nothing about that.
    if (remote.isIPv6()) return;
    if (!remote.isLocalTraffic()) setFirewallState(NodeSettings::firewallOff);
}

void NodeState::checkFirewallTimeout(uint32_t listeningSince)
{
    if (listeningSince == 0 || firewallState != NodeSettings::firewallUnknown) return;
    uint32_t now = sys.getTime();
    // Signed 64-bit keeps a clock set back harmless: since 100 and now 98 give -2, not a huge
    // unsigned wait. With a timeout of 30, the state changes at 31 seconds, not at 30.
    if (int64_t(now) - int64_t(listeningSince) <= int64_t(settings.firewallTimeout.load(std::memory_order_relaxed)))
        return;
    logDebugMessage("Server has had no incoming connections");
    setFirewallState(NodeSettings::firewallOn);
}

void NodeState::recordAgentVersion(uint32_t version)
{
    std::lock_guard<std::mutex> guard(agentLock);
    for (int32_t i = 0; i < agentVersionCount; ++i) {
        if (agentVersions[size_t(i)].version == version) {
            ++agentVersions[size_t(i)].count;
            return;
        }
    }
    // Once the table is full a new version is dropped, while those already in it go on counting.
    if (agentVersionCount < maxAgentVersions) agentVersions[size_t(agentVersionCount++)] = AgentVersion{version, 1};
}

int32_t NodeState::copyAgentVersions(std::array<AgentVersion, maxAgentVersions>& out) const
{
    std::lock_guard<std::mutex> guard(agentLock);
    // Copies all the slots; only the first agentVersionCount of them, the value returned, hold
    // versions.
    out = agentVersions;
    return agentVersionCount;
}

void NodeState::clearAgentVersions()
{
    std::lock_guard<std::mutex> guard(agentLock);
    agentVersions.fill(AgentVersion{});
    agentVersionCount = 0;
}
