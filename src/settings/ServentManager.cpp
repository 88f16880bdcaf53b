/*
 * Gives the node's settings and run-time state their starting values, then tracks firewall state,
 * agent versions and proxy settings. The constructor takes plain settings from the settings table
 * and fills in by hand what lies outside it. Firewall state starts unknown; an outside connection
 * turns it off, and a timeout without one turns it on, both through setFirewallState. The agent
 * tally has its own lock, while the firewall state is an atomic read without one.
 */
#include "settings/ServentManager.h"

#include <atomic>
#include <cstdlib>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "settings/SettingsTable.h"

const char* firewallStateName(int32_t state)
{
    switch (state) {
    case ServentManager::firewallOff:
        return "OFF";
    case ServentManager::firewallOn:
        return "ON";
    default:
        return "UNKNOWN";
    }
}

ServentManager::ServentManager(SystemServices& services) : sys(services), hostCache(services)
{
    // 1. The servent slots are built here once the servent table exists; the host cache starts empty.
    hostCache.clear();

    // 2. Empty filter table, cookie list and agent versions.
    filters.clear();
    cookieList.clear();
    clearAgentVersions();

    // 3.
    startTime = sys.getTime();
    // The first listener starts with all four allow bits set, the second with broadcasting alone.
    allowServer1 = 0xFF;
    allowServer2 = allowBroadcast;
    notifyMask = 0xFFFF;

    // 4. Every plain setting from the settings table (the log mask and pause
    // switch included), then the run-time fields.
    applySettingDefaults(SettingsObjects{this, nullptr}, sys);
    gnutellaMode = false;
    requestDeadline = defaultRequestDeadline;

    // 5.
    nodeId.generate(sys);
    ownIP = 0x7F000001u;

    // 6.
    firewallState = firewallUnknown;
    forceLookup = true;

    // 7.
    originatedIds.init(originatedIdCapacity);

    // 8.
    streamsServed = 0;
    shutdownCountdown = 0;
    copySetting(updateURL, "");
    restartServers = false;

    // 9.
    setDefaultFilters();
}

void ServentManager::setFirewallState(int32_t state)
{
    // Swapping in one step gives each caller the state it replaced, so two threads reporting the
    // same change log it once.
    int32_t previous = firewallState.exchange(state, std::memory_order_relaxed);
    if (previous != state) logDebugMessage("Firewall is set to %s", firewallStateName(state));
}

void ServentManager::noteListenersStarting() { setFirewallState(forceNormal ? firewallOff : firewallUnknown); }

void ServentManager::noteIncomingFrom(const HostAddr& remote)
{
    if (!remote.isLocalTraffic()) setFirewallState(firewallOff);
}

void ServentManager::checkFirewallTimeout(uint32_t listeningSince)
{
    // Only the unknown state can time out, so a node already found reachable is not marked
    // firewalled later by this check.
    if (listeningSince == 0 || firewallState != firewallUnknown) return;
    uint32_t now = sys.getTime();
    // Signed 64-bit arithmetic keeps a clock set back from wrapping into a huge wait. With
    // listeningSince 1000 and a timeout of 30, time 1030 still returns and 1031 goes on.
    if (int64_t(now) - int64_t(listeningSince) <= int64_t(firewallTimeout.load(std::memory_order_relaxed))) return;
    logDebugMessage("Server has had no incoming connections");
    setFirewallState(firewallOn);
}

void ServentManager::recordAgentVersion(uint32_t version)
{
    std::lock_guard<std::mutex> guard(agentLock);
    for (int32_t i = 0; i < agentVersionCount; ++i) {
        if (agentVersions[size_t(i)].version == version) {
            ++agentVersions[size_t(i)].count;
            return;
        }
    }
    // Once the table is full a new version is dropped, while those already listed keep counting.
    if (agentVersionCount < maxAgentVersions) agentVersions[size_t(agentVersionCount++)] = AgentVersion{version, 1};
}

int32_t ServentManager::copyAgentVersions(std::array<AgentVersion, maxAgentVersions>& out) const
{
    std::lock_guard<std::mutex> guard(agentLock);
    out = agentVersions;
    return agentVersionCount;
}

void ServentManager::clearAgentVersions()
{
    std::lock_guard<std::mutex> guard(agentLock);
    agentVersions.fill(AgentVersion{});
    agentVersionCount = 0;
}

ProxySettings ServentManager::proxySettings() const
{
    // The type number is copied into ProxySettings unconverted, so both enumerations must keep the
    // same values.
    static_assert(int32_t(proxyHttp) == ProxySettings::http && int32_t(proxySocks4) == ProxySettings::socks4 &&
                  int32_t(proxySocks4a) == ProxySettings::socks4a && int32_t(proxySocks5) == ProxySettings::socks5);
    static_assert(sizeof proxyHost == ProxySettings::textCapacity && sizeof proxyPass == ProxySettings::textCapacity);
    ProxySettings s;
    s.type = proxyType.load(std::memory_order_relaxed);
    copyText(s.host, proxyHost);
    s.port = proxyPort.load(std::memory_order_relaxed);
    s.authenticate = proxyAuthenticate.load(std::memory_order_relaxed);
    copyText(s.login, proxyLogin);
    copyText(s.pass, proxyPass);
    return s;
}
