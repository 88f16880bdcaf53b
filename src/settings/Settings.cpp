#include "settings/Settings.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "net/TcpSocket.h"

namespace {

constexpr uint16_t defaultHostPort = ServentManager::defaultPort;

// ---- Writing --------------------------------------------------------------

void writeId(ConfigFile& file, const char* key, const UniqueId& id)
{
    char text[UniqueId::textCapacity];
    id.toText(text, sizeof text);
    file.writeStr(key, text);
}

void writeAllowMask(ConfigFile& file, const char* section, uint32_t mask)
{
    file.beginSection(section);
    file.writeBool("allowHTML", mask & ServentManager::allowHTML);
    file.writeBool("allowData", mask & ServentManager::allowData);
    file.writeBool("allowServent", mask & ServentManager::allowServent);
    file.writeBool("allowBroadcast", mask & ServentManager::allowBroadcast);
    file.writeRaw("[End]");
}

void writeHost(ConfigFile& file, const char* type, const HostAddr& address, uint32_t time, const UniqueId& networkID)
{
    char text[32];
    address.toText(text, sizeof text);
    file.beginSection("Host");
    file.writeStr("type", type);
    file.writeStr("address", text);
    file.writeInt("time", int32_t(time));
    if (networkID.isNonZero()) writeId(file, "networkID", networkID);
    file.writeRaw("[End]");
}

void writeServerSection(ConfigFile& file, const ServentManager& sm, const ChannelSettings& cm)
{
    file.beginSection("Server");
    file.writeInt("serverPort", sm.serverPort);
    file.writeBool("autoServe", sm.autoServe);
    file.writeStr("forceIP", sm.forceIP);
    file.writeBool("isRoot", sm.isRoot);
    file.writeInt("maxBitrate", sm.maxBitrate);
    file.writeInt("maxStreams", sm.maxStreams);
    file.writeInt("maxStreamsPerChannel", cm.maxStreamsPerChannel);
    file.writeInt("maxIncoming", sm.maxIncoming);
    file.writeInt("maxOutgoing", sm.maxOutgoing);
    file.writeInt("maxTryout", sm.maxTryout);
    file.writeInt("minConnected", sm.minConnected);
    file.writeInt("maxPreviewTime", sm.maxPreviewTime);
    file.writeInt("maxPreviewWait", sm.maxPreviewWait);
    file.writeInt("serventBandwidth", sm.serventBandwidth);
    file.writeInt("firewallTimeout", sm.firewallTimeout);
    file.writeBool("forceNormal", sm.forceNormal);
    file.writeStr("rootMsg", sm.rootMsg.text());
    file.writeStr("authType", sm.authType == ServentManager::authHttpBasic ? "http-basic" : "cookie");
    file.writeStr("cookiesExpire", sm.cookieList.persistent ? "never" : "session");
    writeId(file, "networkID", sm.networkID);
}

void writeClientSection(ConfigFile& file, const ServentManager& sm, const ChannelSettings& cm)
{
    file.beginSection("Client");
    file.writeBool("autoConnect", sm.autoConnect);
    file.writeStr("lookupHost", sm.lookupHost);
    file.writeInt("tryoutDelay", sm.tryoutDelay);
    file.writeInt("refreshHTML", sm.refreshHTML);
    file.writeInt("relayBroadcast", sm.relayBroadcast);
    file.writeInt("minBroadcastTTL", cm.minBroadcastTTL);
    file.writeInt("maxBroadcastTTL", cm.maxBroadcastTTL);
    file.writeInt("pushTries", cm.pushTries);
    file.writeInt("pushTimeout", cm.pushTimeout);
    file.writeInt("maxPushHops", cm.maxPushHops);
    file.writeInt("autoQuery", cm.autoQuery);
    file.writeInt("queryTTL", sm.queryTTL);
    file.writeInt("bumpskips", cm.bumpskips);
    file.writeInt("autoRelayKeep", sm.autoRelayKeep);
    file.writeBool("autoIDLEkill", sm.autoIDLEkill);
}

void writeFilterSections(ConfigFile& file, const ServentManager& sm)
{
    int32_t used = sm.filters.count();
    if (used > AddressFilterTable::maxFilters) used = AddressFilterTable::maxFilters;
    for (int32_t i = 0; i < used; ++i) {
        const AddressFilter& f = sm.filters.filters[size_t(i)];
        uint32_t flags = f.flags.load(std::memory_order_relaxed);
        char ip[20];
        f.mask().ipText(ip, sizeof ip);
        file.beginSection("Filter");
        file.writeStr("ip", ip);
        file.writeBool("private", flags & AddressFilter::flagPrivate);
        file.writeBool("ban", flags & AddressFilter::flagBan);
        file.writeBool("network", flags & AddressFilter::flagNetwork);
        file.writeBool("direct", flags & AddressFilter::flagDirect);
        file.writeRaw("[End]");
    }
}

void writeHostSections(ConfigFile& file, const ServentManager& sm, const OutgoingPeers& outgoing)
{
    const auto& peers = outgoing.list;
    const int32_t peerCount = outgoing.count;
    uint32_t now = sm.sys.getTime();
    for (int32_t i = 0; i < peerCount; ++i)
        if (peers[size_t(i)].connected)
            writeHost(file, hostTypeName(hostServent), peers[size_t(i)].address, now, peers[size_t(i)].networkID);

    // A cached host that an outgoing connection already covers is not listed twice.
    for (int32_t i = 0; i < HostCache::capacity; ++i) {
        HostCacheEntry e = sm.hostCache.entryAt(i);
        if (!e.isUsed()) continue;
        bool covered = false;
        for (int32_t p = 0; p < peerCount && !covered; ++p)
            covered = peers[size_t(p)].address == e.address && peers[size_t(p)].networkID.equals(e.networkID);
        if (!covered) writeHost(file, hostTypeName(e.type), e.address, e.time, e.networkID);
    }
}

// ---- Reading --------------------------------------------------------------

// Reads lines up to "[End]" or the end of the file, handing each to `each`.
template <typename Each>
void readUntilEnd(ConfigFile& file, Each&& each)
{
    while (file.nextLine()) {
        if (file.keyIs("[End]")) return;
        each();
    }
}

void setBit(uint32_t& mask, uint32_t bit, bool on)
{
    if (on)
        mask |= bit;
    else
        mask &= ~bit;
}

void readAllowMask(ConfigFile& file, std::atomic<uint32_t>& target)
{
    uint32_t mask = target;
    readUntilEnd(file, [&] {
        if (file.keyIs("allowHTML"))
            setBit(mask, ServentManager::allowHTML, file.getBool());
        else if (file.keyIs("allowData"))
            setBit(mask, ServentManager::allowData, file.getBool());
        else if (file.keyIs("allowServent"))
            setBit(mask, ServentManager::allowServent, file.getBool());
        else if (file.keyIs("allowBroadcast"))
            setBit(mask, ServentManager::allowBroadcast, file.getBool());
    });
    target = mask;
}

void readFilter(ConfigFile& file, ServentManager& sm)
{
    int32_t index = std::clamp(sm.filters.count(), int32_t(0), AddressFilterTable::maxFilters);
    AddressFilter& slot = sm.filters.filters[size_t(index)];
    uint32_t ip = 0;
    uint32_t flags = slot.flags;  // flags the section leaves out keep what the slot had
    readUntilEnd(file, [&] {
        if (file.keyIs("ip")) {
            HostAddr mask;
            mask.fromIPText(file.getStr(), 0);
            ip = mask.ip;
        } else if (file.keyIs("private")) {
            setBit(flags, AddressFilter::flagPrivate, file.getBool());
        } else if (file.keyIs("ban")) {
            setBit(flags, AddressFilter::flagBan, file.getBool());
        } else if (file.keyIs("allow") || file.keyIs("network")) {
            setBit(flags, AddressFilter::flagNetwork, file.getBool());
        } else if (file.keyIs("direct")) {
            setBit(flags, AddressFilter::flagDirect, file.getBool());
        }
    });
    slot.set(ip, flags);
    if (index < AddressFilterTable::maxFilters) sm.filters.filterCount = index + 1;
}

void readNotify(ConfigFile& file, ServentManager& sm)
{
    uint32_t mask = ServentManager::notifyUpgrade;
    readUntilEnd(file, [&] {
        if (file.keyIs("Velmoray") && file.getBool())
            mask |= ServentManager::notifyNetwork;
        else if (file.keyIs("Broadcasters") && file.getBool())
            mask |= ServentManager::notifyBroadcasters;
        else if (file.keyIs("TrackInfo") && file.getBool())
            mask |= ServentManager::notifyTrackInfo;
    });
    sm.notifyMask = mask;
}

void readHost(ConfigFile& file, ServentManager& sm)
{
    HostAddr address;
    int32_t type = hostNone;
    uint32_t time = 0;
    UniqueId networkID;
    readUntilEnd(file, [&] {
        if (file.keyIs("address"))
            address.fromIPText(file.getStr(), defaultHostPort);
        else if (file.keyIs("type"))
            type = hostTypeFromName(file.getStr());
        else if (file.keyIs("time"))
            time = uint32_t(file.getInt());
        else if (file.keyIs("networkID"))
            networkID.fromText(file.getStr());
    });
    sm.hostCache.rememberHost(address, type, time, networkID);
}

// The older form: one address per line.
void readHostList(ConfigFile& file, ServentManager& sm)
{
    readUntilEnd(file, [&] {
        HostAddr address;
        address.fromIPText(file.name, defaultHostPort);
        if (address.isUsable()) sm.hostCache.rememberHost(address, hostServent, 0, UniqueId{});
    });
}

// A section line that starts a nested reader; false for any other line.
bool readNestedSection(ConfigFile& file, ServentManager& sm, SavedChannels& restore)
{
    if (file.value) return false;
    if (file.keyIs("[Server1]")) {
        readAllowMask(file, sm.allowServer1);
    } else if (file.keyIs("[Server2]")) {
        readAllowMask(file, sm.allowServer2);
    } else if (file.keyIs("[Filter]")) {
        readFilter(file, sm);
    } else if (file.keyIs("[Notify]")) {
        readNotify(file, sm);
    } else if (file.keyIs("[RelayChannel]")) {
        SavedChannel saved;
        readRelayChannelSection(file, saved);
        if (restore.count < SavedChannels::capacity) restore.list[size_t(restore.count++)] = saved;
    } else if (file.keyIs("[Host]")) {
        readHost(file, sm);
    } else if (file.keyIs("[HostCache]") || file.keyIs("[Servents]")) {
        readHostList(file, sm);
    } else {
        return false;
    }
    return true;
}

struct IntKey {
    const char* key;
    std::atomic<int32_t>* target;
};

struct BoolKey {
    const char* key;
    std::atomic<bool>* target;
};

// Keys read as they stand, wherever they appear.
bool readPlainKey(ConfigFile& file, ServentManager& sm, ChannelSettings& cm)
{
    const IntKey ints[] = {
        {"maxBitrate", &sm.maxBitrate},
        {"maxStreams", &sm.maxStreams},
        {"maxStreamsPerChannel", &cm.maxStreamsPerChannel},
        {"maxIncoming", &sm.maxIncoming},
        {"maxOutgoing", &sm.maxOutgoing},
        {"maxTryout", &sm.maxTryout},
        {"minConnected", &sm.minConnected},
        {"maxPreviewTime", &sm.maxPreviewTime},
        {"maxPreviewWait", &sm.maxPreviewWait},
        {"serventBandwidth", &sm.serventBandwidth},
        {"firewallTimeout", &sm.firewallTimeout},
        {"broadcastMsgInterval", &cm.broadcastMsgInterval},
        {"icyMetaInterval", &cm.icyMetaInterval},
        {"maxUptime", &cm.maxUptime},
        {"proxyType", &sm.proxyType},
        {"proxyPort", &sm.proxyPort},
        {"deadHitAge", &cm.deadHitAge},
        {"tryoutDelay", &sm.tryoutDelay},
        {"refreshHTML", &sm.refreshHTML},
        {"minBroadcastTTL", &cm.minBroadcastTTL},
        {"maxBroadcastTTL", &cm.maxBroadcastTTL},
        {"pushTimeout", &cm.pushTimeout},
        {"pushTries", &cm.pushTries},
        {"maxPushHops", &cm.maxPushHops},
        {"queryTTL", &sm.queryTTL},
        {"bumpskips", &cm.bumpskips},
        {"forceReadDelay", &cm.forceReadDelay},
        {"idleSleepTime", &sm.sys.idleSleepTime},
    };
    for (const IntKey& k : ints) {
        if (file.keyIs(k.key)) {
            *k.target = file.getInt();
            return true;
        }
    }

    const BoolKey bools[] = {
        {"autoServe", &sm.autoServe},
        {"autoConnect", &sm.autoConnect},
        {"isRoot", &sm.isRoot},
        {"forceNormal", &sm.forceNormal},
        {"proxyAuthenticate", &sm.proxyAuthenticate},
        {"autoIDLEkill", &sm.autoIDLEkill},
        {"useFlowControl", &sm.useFlowControl},
        {"ignoreRootMsg", &sm.ignoreRootMsg},
    };
    for (const BoolKey& k : bools) {
        if (file.keyIs(k.key)) {
            *k.target = file.getBool();
            return true;
        }
    }

    const struct {
        const char* key;
        uint32_t bit;
    } logBits[] = {
        {"logDebug", LogSwitches::debugBit},
        {"logErrors", LogSwitches::errorsBit},
        {"logNetwork", LogSwitches::networkBit},
        {"logChannel", LogSwitches::channelBit},
    };
    for (const auto& k : logBits) {
        if (file.keyIs(k.key)) {
            if (file.getBool()) sm.setLogMask(sm.logMask() | k.bit);
            return true;
        }
    }
    return false;
}

void readKey(ConfigFile& file, ServentManager& sm, ChannelSettings& cm)
{
    if (readPlainKey(file, sm, cm)) return;

    if (file.keyIs("serverPort")) {
        sm.serverPort = uint16_t(file.getInt());
    } else if (file.keyIs("relayBroadcast")) {
        int32_t v = file.getInt();
        sm.relayBroadcast = uint32_t(v) < 30 ? 30 : v;
    } else if (file.keyIs("autoQuery")) {
        int32_t v = file.getInt();
        cm.autoQuery = (v >= 1 && v <= 299) ? 300 : v;
    } else if (file.keyIs("autoRelayKeep")) {
        int32_t v = file.getInt();
        sm.autoRelayKeep = uint32_t(v) > 2 ? 2 : v;
    } else if (file.keyIs("pauseLog")) {
        sm.setPauseLog(file.getBool());
    } else if (file.keyIs("password") || file.keyIs("icyPassword")) {
        copySetting(sm.password, file.getStr());
    } else if (file.keyIs("forceIP")) {
        copySetting(sm.forceIP, file.getStr());
        if (sm.forceIP[0]) sm.ownIP = resolveIPv4(sm.forceIP);
    } else if (file.keyIs("lookupHost")) {
        copySetting(sm.lookupHost, file.getStr());
    } else if (file.keyIs("proxyHost")) {
        copySetting(sm.proxyHost, file.getStr());
    } else if (file.keyIs("proxyLogin")) {
        copySetting(sm.proxyLogin, file.getStr());
    } else if (file.keyIs("proxyPass")) {
        copySetting(sm.proxyPass, file.getStr());
    } else if (file.keyIs("rootMsg")) {
        sm.rootMsg.set(file.getStr(), StringKind::Plain);
    } else if (file.keyIs("broadcastMsg")) {
        cm.broadcastMsg.set(file.getStr(), StringKind::Plain);
    } else if (file.keyIs("networkID")) {
        sm.networkID.fromText(file.getStr());
    } else if (file.keyIs("broadcastID")) {
        cm.broadcastID.fromText(file.getStr());
    } else if (file.keyIs("authType")) {
        const char* v = file.getStr();
        if (!strcasecmp(v, "cookie"))
            sm.authType = ServentManager::authCookie;
        else if (!strcasecmp(v, "http-basic"))
            sm.authType = ServentManager::authHttpBasic;
    } else if (file.keyIs("cookiesExpire")) {
        const char* v = file.getStr();
        if (!strcasecmp(v, "never"))
            sm.cookieList.persistent = true;
        else if (!strcasecmp(v, "session"))
            sm.cookieList.persistent = false;
    }
}

}  // namespace

void readRelayChannelSection(ConfigFile& file, SavedChannel& saved)
{
    saved = SavedChannel{};
    readUntilEnd(file, [&] {
        if (file.keyIs("name"))
            saved.name.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("genre"))
            saved.genre.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("contactURL"))
            saved.contactURL.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("sourceURL"))
            saved.sourceURL.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("id"))
            saved.id.fromText(file.getStr());
        else if (file.keyIs("sourceProtocol") || file.keyIs("sourceType"))
            saved.sourceProtocol.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("contentType"))
            saved.contentType.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("bitrate"))
            saved.bitrate = file.getInt();
        else if (file.keyIs("stayConnected"))
            saved.stayConnected = file.getBool();
    });
}

void writeRelayChannelSection(ConfigFile& file, const SavedChannel& saved)
{
    file.beginSection("RelayChannel");
    file.writeStr("name", saved.name.text());
    file.writeStr("genre", saved.genre.text());
    if (!saved.sourceURL.isEmpty()) file.writeStr("sourceURL", saved.sourceURL.text());
    file.writeStr("sourceProtocol", saved.sourceProtocol.text());
    file.writeStr("contentType", saved.contentType.text());
    file.writeInt("bitrate", saved.bitrate);
    file.writeStr("contactURL", saved.contactURL.text());
    writeId(file, "id", saved.id);
    file.writeBool("stayConnected", saved.stayConnected);
    file.writeRaw("[End]");
}

bool saveSettings(const char* path, const ServentManager& sm, const ChannelSettings& cm, const SavedChannels& saved,
                  const OutgoingPeers& peers)
{
    ConfigFile file;
    if (!file.openWrite(path)) {
        logErrorMessage("Unable to open ini file");
        return false;
    }
    logMessage("Saving settings to:  %s", path);

    writeServerSection(file, sm, cm);
    writeClientSection(file, sm, cm);

    file.beginSection("Privacy");
    file.writeStr("password", sm.password);
    file.writeInt("maxUptime", cm.maxUptime);

    file.beginSection("Proxy");
    file.writeInt("proxyType", sm.proxyType);
    file.writeStr("proxyHost", sm.proxyHost);
    file.writeInt("proxyPort", sm.proxyPort);
    file.writeBool("proxyAuthenticate", sm.proxyAuthenticate);
    file.writeStr("proxyLogin", sm.proxyLogin);
    file.writeStr("proxyPass", sm.proxyPass);

    writeFilterSections(file, sm);

    uint32_t notify = sm.notifyMask;
    file.beginSection("Notify");
    file.writeBool("Velmoray", notify & ServentManager::notifyNetwork);
    file.writeBool("Broadcasters", notify & ServentManager::notifyBroadcasters);
    file.writeBool("TrackInfo", notify & ServentManager::notifyTrackInfo);
    file.writeRaw("[End]");

    writeAllowMask(file, "Server1", sm.allowServer1);
    writeAllowMask(file, "Server2", sm.allowServer2);

    file.beginSection("Broadcast");
    file.writeInt("broadcastMsgInterval", cm.broadcastMsgInterval);
    file.writeStr("broadcastMsg", cm.broadcastMsg.text());
    file.writeInt("icyMetaInterval", cm.icyMetaInterval);
    writeId(file, "broadcastID", cm.broadcastID);
    file.writeInt("deadHitAge", cm.deadHitAge);
    file.writeInt("forceReadDelay", cm.forceReadDelay);

    uint32_t logMask = sm.logMask();
    file.beginSection("Debug");
    file.writeBool("logDebug", logMask & LogSwitches::debugBit);
    file.writeBool("logErrors", logMask & LogSwitches::errorsBit);
    file.writeBool("logNetwork", logMask & LogSwitches::networkBit);
    file.writeBool("logChannel", logMask & LogSwitches::channelBit);
    file.writeBool("pauseLog", sm.pauseLog());
    file.writeInt("idleSleepTime", sm.sys.idleSleepTime);
    file.writeBool("useFlowControl", sm.useFlowControl);
    file.writeBool("ignoreRootMsg", sm.ignoreRootMsg);

    for (int32_t i = 0; i < saved.count && i < SavedChannels::capacity; ++i) writeRelayChannelSection(file, saved.list[size_t(i)]);

    writeHostSections(file, sm, peers);
    file.close();
    return true;
}

bool loadSettings(const char* path, ServentManager& sm, ChannelSettings& cm, SavedChannels& restore)
{
    ConfigFile file;
    bool opened = file.openRead(path);
    sm.filters.filterCount = 0;
    sm.setLogMask(0);
    if (opened) {
        while (file.nextLine())
            if (!readNestedSection(file, sm, restore)) readKey(file, sm, cm);
    }
    if (sm.filters.count() == 0) sm.setDefaultFilters();
    return opened;
}

bool loadOrCreateSettings(const char* path, ServentManager& sm, ChannelSettings& cm, SavedChannels& restore)
{
    {
        ConfigFile probe;
        if (!probe.openRead(path)) saveSettings(path, sm, cm, SavedChannels{}, OutgoingPeers{});
    }
    return loadSettings(path, sm, cm, restore);
}
