#pragma once
// The node's run-time state, never saved: its own address as peers see it,
// the firewall state, its session ID and the packet IDs it originated, the
// host cache, the admin login cookies, the agent versions seen, the counters
// and flags the maintenance threads act on and the bell that wakes them.
// The node owns one beside its settings.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/HostAddr.h"
#include "core/IdList.h"
#include "core/LockedText.h"
#include "core/UniqueId.h"
#include "core/WakeSignal.h"
#include "formats/Cookie.h"
#include "settings/HostCache.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

class SystemServices;

const char* firewallStateName(int32_t state);  // "OFF", "ON", "UNKNOWN"

struct AgentVersion {
    uint32_t version = 0;
    uint32_t count = 0;
};

class NodeState {
public:
    using FirewallState = NodeSettings::FirewallState;
    static constexpr int32_t originatedIdCapacity = 500;
    static constexpr int32_t maxAgentVersions = 16;

    // A new session ID from sys's random numbers; the clock of sys stamps the start.
    NodeState(SystemServices& sys, const NodeSettings& settings);
    NodeState(const NodeState&) = delete;
    NodeState& operator=(const NodeState&) = delete;

    // This node's address: its IP comes from forceIP or from what peers report,
    // its port is serverPort.
    HostAddr ownHost() const
    {
        return HostAddr(ownIP.load(std::memory_order_relaxed), settings.serverPort.load(std::memory_order_relaxed));
    }
    // forceIP was set: the announced address follows it (an empty one leaves the address).
    void followForcedAddress();

    // Firewall state. setFirewallState logs "Firewall is set to %s" when the state changes.
    void setFirewallState(int32_t state);
    // The listeners start: off when forceNormal is set, else unknown.
    void noteListenersStarting();
    // A listener accepted a connection; one from outside the LAN ranges proves the node reachable.
    void noteIncomingFrom(const HostAddr& remote);
    // The first listener has listened since listeningSince (0: not yet); no outside
    // connection within firewallTimeout seconds means the node is firewalled.
    void checkFirewallTimeout(uint32_t listeningSince);
    // Serving is switched off: nobody can reach the node.
    void noteServingStopped() { setFirewallState(NodeSettings::firewallOn); }

    // Agent versions seen in packets: the first 16 distinct ones are counted.
    void recordAgentVersion(uint32_t version);
    int32_t copyAgentVersions(std::array<AgentVersion, maxAgentVersions>& out) const;
    void clearAgentVersions();

    // Rung when something the maintenance threads act on changes: a listener
    // or peer slot ends, a peer connects, settings are applied, a shutdown is
    // asked for, the node stops. Between rings they sleep up to a second.
    void wakeMaintenance() { maintenanceWake.ring(); }

    // The services this node runs on: its clock and random numbers.
    SystemServices& sys;
    const NodeSettings& settings;

    HostCache hostCache;
    // Packet IDs this node originated.
    IdList originatedIds;
    // The session ID: this node's servent ID in handshakes and packets.
    UniqueId nodeId;
    // Admin login cookies.
    CookieList cookieList;

    std::atomic<uint32_t> ownIP;  // see ownHost()
    std::atomic<uint32_t> startTime;
    std::atomic<int32_t> firewallState;  // FirewallState
    LockedText updateURL{128};           // what a root peer offered as the update address
    // Why the last save of the settings file failed; empty after one that worked.
    LockedText saveFailure{128};
    std::atomic<int32_t> shutdownCountdown;
    std::atomic<bool> restartServers;
    std::atomic<bool> forceLookup;
    WakeSignal maintenanceWake;
    std::atomic<uint32_t> streamsServed;

private:
    mutable std::mutex agentLock;  // guards only the two fields below
    std::array<AgentVersion, maxAgentVersions> agentVersions;
    int32_t agentVersionCount = 0;
};
