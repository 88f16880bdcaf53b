#pragma once
// The node's settings: every connection, identity, access, proxy and logging
// setting, and the address filters. The node owns one; its run-time state is
// NodeState beside it.
//
// Settings are plain fields named by their settings-file keys; the settings
// table (settings/SettingsTable.cpp) gives each one's default, bounds, form
// field, page row and what a change of it sets off, and every change goes
// through applySetting (settings/SettingsApply.h). Numbers and flags that
// worker threads read while the admin pages or the front end write them are
// relaxed atomics; texts are LockedTexts, read only as copies.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/FixedString.h"
#include "core/HostAddr.h"
#include "core/LockedText.h"
#include "core/Log.h"
#include "core/UniqueId.h"
#include "net/ProxySocket.h"
#include "settings/AddressFilterTable.h"
#include "settings/KeptFileTexts.h"

class SystemServices;

// A count has reached a limit setting (0: no limit).
inline bool atLimit(int32_t count, int32_t limit) { return limit != 0 && count >= limit; }

class NodeSettings : public ProxyConfig {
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

    // Every setting at its default (the table's); identifiers are made with sys's random numbers.
    explicit NodeSettings(SystemServices& sys);
    NodeSettings(const NodeSettings&) = delete;
    NodeSettings& operator=(const NodeSettings&) = delete;

    // This node's log switches: the gate its threads log through (core/Log.h).
    uint32_t logMask() const { return logGate.mask.load(std::memory_order_relaxed); }
    void setLogMask(uint32_t mask) { logGate.mask.store(mask, std::memory_order_relaxed); }
    bool pauseLog() const { return logGate.pauseLog.load(std::memory_order_relaxed); }
    void setPauseLog(bool paused) { logGate.pauseLog.store(paused, std::memory_order_relaxed); }

    // Address filters, as the connection code combines them.
    bool matchesFilter(uint32_t flagMask, const HostAddr& host) const { return filters.matchesFilter(flagMask, host); }
    void setDefaultFilters() { filters.setDefaultFilters(); }
    bool permits(const HostAddr& host, uint32_t allowMask, uint32_t roleBits) const
    {
        return filters.permits(host, allowMask, roleBits, !host.isSet() && proxyResolvesNames());
    }

    // Proxy tests: active needs a known type and a host; names can be sent to
    // every kind but SOCKS4.
    bool proxyActive() const
    {
        const int32_t type = proxyType.load(std::memory_order_relaxed);
        return type >= proxyHttp && type <= proxySocks5 && !proxyHost.isEmpty();
    }
    // Whether a host given by name only is usable: the active proxy resolves it.
    bool proxyResolvesNames() const { return proxyActive() && proxyType.load(std::memory_order_relaxed) != proxySocks4; }
    // The proxy settings for one outgoing connection, copied out.
    ProxySettings proxySettings() const override;
    // The type's default port, filled in at the first proxied connection.
    void storeProxyPort(int32_t port) override { proxyPort.store(port, std::memory_order_relaxed); }

    // ---- Section Server -------------------------------------------------------
    std::atomic<uint16_t> serverPort;  // the second listener uses serverPort + 1
    std::atomic<bool> autoServe;
    LockedText forceIP{64};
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
    LockedText rootMsg;
    std::atomic<int32_t> authType;  // AuthType
    // "cookiesExpire": login cookies outlive the browser session.
    std::atomic<bool> cookiesPersist{false};
    UniqueId networkID;
    // The access log's file (servent/AccessLog.h); empty: none. Set in the
    // settings file only: the admin pages never name a file to write to.
    LockedText accessLog{192};  // a settings-file line holds the key and at most 191 characters of it

    // ---- Section Client -------------------------------------------------------
    std::atomic<bool> autoConnect;
    LockedText lookupHost{128};
    std::atomic<int32_t> tryoutDelay;     // milliseconds
    std::atomic<int32_t> refreshHTML;     // seconds
    std::atomic<int32_t> relayBroadcast;  // seconds, 0 = never
    std::atomic<int32_t> queryTTL;
    std::atomic<int32_t> autoRelayKeep;  // 0, 1 or 2 (the file keeps it so; the form does not)
    std::atomic<bool> autoIDLEkill;

    // ---- Section Privacy ------------------------------------------------------
    LockedText password{64};

    // ---- Section Debug --------------------------------------------------------
    // The log mask and pause switch: this node's log gate.
    LogSwitches logGate;
    // Milliseconds a polling loop of this node pauses between passes.
    std::atomic<int32_t> idleSleepTime{10};
    std::atomic<bool> useFlowControl;
    std::atomic<bool> ignoreRootMsg;

    // ---- Sections Notify, Server1, Server2 and Filter --------------------------
    std::atomic<uint32_t> notifyMask;
    std::atomic<uint32_t> allowServer1;  // the first listener's allow bits
    std::atomic<uint32_t> allowServer2;  // the second listener's
    AddressFilterTable filters;          // filters.count() is the used count

    // ---- Section Proxy --------------------------------------------------------
    std::atomic<int32_t> proxyType;  // ProxyType; used only with a proxyHost
    LockedText proxyHost{ProxySettings::textCapacity};
    std::atomic<int32_t> proxyPort;  // negative: the type's default, filled in at first use
    std::atomic<bool> proxyAuthenticate;
    LockedText proxyLogin{ProxySettings::textCapacity};
    LockedText proxyPass{ProxySettings::textCapacity};

    // Values of the file refused on reading, written back by saves until a
    // valid value replaces them (of this node's settings and its channels').
    KeptFileTexts keptFileTexts;

    // ---- Tunables the file does not keep --------------------------------------
    std::atomic<bool> gnutellaMode;
    // Milliseconds an incoming connection has for its first line and headers
    // together (each read also has the socket's own time-out).
    std::atomic<int32_t> requestDeadline;
};
