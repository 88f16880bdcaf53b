#include "settings/ServentManager.h"

#include <atomic>
#include <cstdlib>

#include "core/Log.h"
#include "core/SystemServices.h"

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

    // 2. Empty filter table, cookie list (so cookiesExpire is "session") and agent versions.
    filters.clear();
    cookieList.clear();
    cookieList.persistent = false;
    clearAgentVersions();

    // 3.
    startTime = sys.getTime();
    allowServer1 = 0xFF;
    allowServer2 = allowBroadcast;
    hostCache.clear();

    // 4.
    copySetting(password, "");
    gnutellaMode = false;
    useFlowControl = true;
    maxBitrate = 128;
    maxIncoming = 6;
    maxOutgoing = 3;
    maxTryout = 10;
    minConnected = 3;
    maxStreams = 0;
    maxPreviewTime = 300;
    maxPreviewWait = 300;
    refreshHTML = 5;
    relayBroadcast = 300;
    serventBandwidth = 1000;
    tryoutDelay = 10;
    notifyMask = 0xFFFF;
    networkID.clear();
    authType = authCookie;

    // 5.
    nodeId.generate(sys);
    isRoot = false;
    copySetting(forceIP, "");
    copySetting(lookupHost, defaultLookupHost);
    ownIP = 0x7F000001u;
    serverPort = defaultPort;

    // 6.
    firewallState = firewallUnknown;
    autoConnect = true;
    autoServe = true;
    forceLookup = true;
    forceNormal = false;
    autoRelayKeep = 2;
    autoIDLEkill = false;
    ignoreRootMsg = false;
    queryTTL = 7;

    // 7.
    originatedIds.init(originatedIdCapacity);

    // 8.
    streamsServed = 0;
    firewallTimeout = 30;
    setPauseLog(false);
    setLogMask(0);
    shutdownCountdown = 0;
    copySetting(updateURL, "");
    rootMsg.clear();
    restartServers = false;

    // 9.
    setDefaultFilters();

    // 10.
    proxyType = proxyNone;
    copySetting(proxyHost, "");
    copySetting(proxyLogin, "");
    copySetting(proxyPass, "");
    proxyPort = -1;
    proxyAuthenticate = false;
}

void ServentManager::setFirewallState(int32_t state)
{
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
    if (listeningSince == 0 || firewallState != firewallUnknown) return;
    uint32_t now = sys.getTime();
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

bool ServentManager::proxyActive() const
{
    int32_t type = proxyType.load(std::memory_order_relaxed);
    return type >= proxyHttp && type <= proxySocks5 && proxyHost[0] != 0;
}
