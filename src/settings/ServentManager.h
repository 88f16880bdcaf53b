#pragma once
// The servent manager: every connection, identity, access and proxy setting of
// the node, its run-time state, the host cache, the address filters, the login
// cookies and the firewall state. The node owns one.
//
// Settings are plain fields named by their settings-file keys; the settings
// table (settings/SettingsTable.cpp) gives each one's default, bounds, form
// field and page row. Numbers and flags that worker threads read while the
// admin pages or the front end write them are relaxed atomics; texts are fixed buffers whose last byte is never
// written with anything but NUL, so a reader can never run past the end.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/FixedString.h"
#include "core/HostAddr.h"
#include "core/IdList.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/UniqueId.h"
#include "core/WakeSignal.h"
#include "formats/Cookie.h"
#include "net/ProxySocket.h"
#include "settings/AddressFilterTable.h"
#include "settings/HostCache.h"

class SystemServices;

// A text setting is a fixed buffer: a longer value is cut, the last byte stays NUL.
template <size_t N>
void copySetting(char (&dest)[N], const char* text)
{
    copyText(dest, text);
}

const char* firewallStateName(int32_t state);  // "OFF", "ON", "UNKNOWN"

struct AgentVersion {
    uint32_t version = 0;
    uint32_t count = 0;
};

// One outgoing peer connection as the settings file lists it.
struct OutgoingPeer {
    HostAddr address;
    UniqueId networkID;
    bool connected = false;
};

class ServentManager : public ProxyConfig {
public:
    enum FirewallState : int32_t { firewallOff = 0, firewallOn = 1, firewallUnknown = 2 };
    enum AuthType : int32_t { authCookie = 0, authHttpBasic = 1 };
    enum ProxyType : int32_t { proxyNone = 0, proxyHttp = 1, proxySocks4 = 2, proxySocks4a = 3, proxySocks5 = 4 };

    // The allow bits of a listener (sections Server1, Server2) and of each connection.
    static constexpr uint32_t allowHTML = 1;       // admin pages and player requests
    static constexpr uint32_t allowData = 2;       // channel data: streams, relays, playlists, push replies
    static constexpr uint32_t allowBroadcast = 4;  // broadcasting encoders and title updates
    static constexpr uint32_t allowServent = 8;    // peer connections

    // Bits of the notification mask; bit 1 (update notices) is always shown.
    static constexpr uint32_t notifyUpgrade = 1, notifyNetwork = 2, notifyBroadcasters = 4, notifyTrackInfo = 8;

    static constexpr int32_t serventSlots = 32;
    static constexpr int32_t originatedIdCapacity = 500;
    static constexpr int32_t maxAgentVersions = 16;
    static constexpr uint16_t defaultPort = 7144;
    static constexpr int32_t defaultRequestDeadline = 15000;
    // Above the six parallel connections a browser opens to one host, well
    // under the 32 slots, so one address can never hold the whole table.
    static constexpr int32_t defaultMaxIncomingPerHost = 8;
    // Connection slots of the servent table, read once at start-up.
    static constexpr int32_t defaultMaxServents = 32;
    static constexpr int32_t maxServentsLimit = 4096;
    // The bootstrap host: none until an operator names a node of the network
    // to join (a first node of a new network leaves it empty), so a fresh node
    // neither resolves a name nor contacts anybody by itself.
    static constexpr const char* defaultLookupHost = "";

    // Every setting at its default (the table's); the clock and random numbers of sys.
    explicit ServentManager(SystemServices& sys);
    ServentManager(const ServentManager&) = delete;
    ServentManager& operator=(const ServentManager&) = delete;

    // This node's address: its IP comes from forceIP or from what peers report,
    // its port is serverPort.
    HostAddr ownHost() const { return HostAddr(ownIP.load(std::memory_order_relaxed), serverPort.load(std::memory_order_relaxed)); }

    // The log mask and pause switch belong to these settings but the logging
    // gate owns the storage (core/Log.h); these read and write it there.
    uint32_t logMask() const { return logSwitches().mask.load(std::memory_order_relaxed); }
    void setLogMask(uint32_t mask) { logSwitches().mask.store(mask, std::memory_order_relaxed); }
    bool pauseLog() const { return logSwitches().pauseLog.load(std::memory_order_relaxed); }
    void setPauseLog(bool paused) { logSwitches().pauseLog.store(paused, std::memory_order_relaxed); }

    // Address filters, as the connection code combines them.
    bool matchesFilter(uint32_t flagMask, const HostAddr& host) const { return filters.matchesFilter(flagMask, host); }
    void setDefaultFilters() { filters.setDefaultFilters(); }
    bool permits(const HostAddr& host, uint32_t allowMask, uint32_t roleBits) const
    {
        return filters.permits(host, allowMask, roleBits);
    }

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
    void noteServingStopped() { setFirewallState(firewallOn); }

    // Agent versions seen in packets: the first 16 distinct ones are counted.
    void recordAgentVersion(uint32_t version);
    int32_t copyAgentVersions(std::array<AgentVersion, maxAgentVersions>& out) const;
    void clearAgentVersions();

    // Proxy tests: active needs a known type and a host; names can be sent to
    // every kind but SOCKS4.
    bool proxyActive() const { return proxySettings().active(); }
    bool proxyResolvesNames() const { return proxySettings().resolvesNames(); }
    // The proxy settings for one outgoing connection, copied out.
    ProxySettings proxySettings() const override;
    // The type's default port, filled in at the first proxied connection.
    void storeProxyPort(int32_t port) override { proxyPort.store(port, std::memory_order_relaxed); }

    // The services this node runs on: its clock, random numbers and idle pause.
    SystemServices& sys;

    // ---- 1. The servent table ------------------------------------------------
    // The 32 servent slots and the servent-table lock go here, first of all the
    // members, and are built first by the constructor.

    // ---- 2. The host cache ---------------------------------------------------
    HostCache hostCache;

    // ---- 3. Settings (section Server) ----------------------------------------
    std::atomic<uint16_t> serverPort;  // the second listener uses serverPort + 1
    std::atomic<bool> autoServe;
    char forceIP[64];
    std::atomic<bool> isRoot;
    std::atomic<int32_t> maxBitrate;  // kbit/s, 0 = no limit
    std::atomic<int32_t> maxStreams;
    std::atomic<int32_t> maxIncoming;
    // Simultaneous incoming connections from one address that no private
    // filter covers; 0 = no limit.
    std::atomic<int32_t> maxIncomingPerHost;
    std::atomic<int32_t> maxServents{defaultMaxServents};
    std::atomic<int32_t> maxOutgoing;
    std::atomic<int32_t> maxTryout;
    std::atomic<int32_t> minConnected;
    std::atomic<int32_t> maxPreviewTime;    // seconds
    std::atomic<int32_t> maxPreviewWait;    // seconds
    // Seconds of the stream a new player gets at once, behind the newest
    // packet (0: from the newest); relays always get all the ring holds.
    // Players built on FFmpeg (ffplay, mpv, Chromium) read five seconds of a
    // stream before they play: with less at once they wait for live data.
    std::atomic<int32_t> playerBacklog;
    static constexpr int32_t defaultPlayerBacklog = 8;
    static constexpr int32_t maxPlayerBacklog = 3600;
    // Players that ask for ICY metadata are answered "HTTP/1.0 200 OK" instead
    // of "ICY 200 OK", with the same icy- headers: strict HTTP clients and
    // proxies refuse the ICY status line.
    std::atomic<bool> icyHttpStatus;
    std::atomic<int32_t> serventBandwidth;  // bits per second
    std::atomic<int32_t> firewallTimeout;   // seconds
    std::atomic<bool> forceNormal;
    FixedString rootMsg;
    std::atomic<int32_t> authType;  // AuthType
    // cookiesExpire is cookieList.persistent.
    UniqueId networkID;
    // The access log's file (servent/AccessLog.h); empty: none. Set in the
    // settings file only: the admin pages never name a file to write to.
    char accessLog[192];  // a settings-file line holds the key and at most 191 characters of it

    // Section Client.
    std::atomic<bool> autoConnect;
    char lookupHost[128];
    std::atomic<int32_t> tryoutDelay;     // milliseconds
    std::atomic<int32_t> refreshHTML;     // seconds
    std::atomic<int32_t> relayBroadcast;  // seconds, 0 = never
    std::atomic<int32_t> queryTTL;
    std::atomic<int32_t> autoRelayKeep;  // 0, 1 or 2 (the file keeps it so; the form does not)
    std::atomic<bool> autoIDLEkill;

    // Section Privacy.
    char password[64];

    // Section Debug (the log mask, pauseLog and idleSleepTime live elsewhere, see above).
    std::atomic<bool> useFlowControl;
    std::atomic<bool> ignoreRootMsg;

    // Sections Notify, Server1 and Server2.
    std::atomic<uint32_t> notifyMask;
    std::atomic<uint32_t> allowServer1;  // the first listener's allow bits
    std::atomic<uint32_t> allowServer2;  // the second listener's

    // Run-time fields, never saved.
    std::atomic<uint32_t> ownIP;  // see ownHost()
    std::atomic<uint32_t> startTime;
    std::atomic<int32_t> firewallState;  // FirewallState
    char updateURL[128];
    std::atomic<int32_t> shutdownCountdown;
    std::atomic<bool> restartServers;
    std::atomic<bool> forceLookup;
    // Rung when something the maintenance threads act on changes: a listener
    // or peer slot ends, a peer connects, settings are applied, a shutdown is
    // asked for, the node stops. Between rings they sleep up to a second.
    WakeSignal maintenanceWake;
    void wakeMaintenance() { maintenanceWake.ring(); }
    std::atomic<uint32_t> streamsServed;
    std::atomic<bool> gnutellaMode;
    // Milliseconds an incoming connection has for its first line and headers
    // together (each read also has the socket's own time-out).
    std::atomic<int32_t> requestDeadline;

    // ---- 4. Packet IDs this node originated ----------------------------------
    IdList originatedIds;

    // ---- 5. The session ID: this node's servent ID in handshakes and packets --
    UniqueId nodeId;

    // ---- 6. The address filters (filters.count() is the used count) -----
    AddressFilterTable filters;

    // ---- 7. Admin login cookies; persistent is the cookiesExpire setting ----
    CookieList cookieList;

    // ---- 8. Agent versions ---------------------------------------------------
private:
    mutable std::mutex agentLock;  // guards only the two fields below
    std::array<AgentVersion, maxAgentVersions> agentVersions;
    int32_t agentVersionCount = 0;

public:
    // ---- 9. Proxy settings (section Proxy) -----------------------------------
    std::atomic<int32_t> proxyType;  // ProxyType; used only with a proxyHost
    char proxyHost[128];
    std::atomic<int32_t> proxyPort;  // negative: the type's default, filled in at first use
    std::atomic<bool> proxyAuthenticate;
    char proxyLogin[128];
    char proxyPass[128];
};
