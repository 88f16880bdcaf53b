#pragma once
// The channel manager: owner of the node's 16 channel slots, the 200 hit lists,
// the current channel search and the channel settings (broadcasting, push, hit
// ageing and stream pacing, with the broadcast identifier). The node owns one.
//
// The slots and the hit lists are one block allocated when the manager is built
// and reused from then on. Slot pointers handed out stay valid for the life of
// the manager; the slot behind one may be reset meanwhile.
//
// The channel settings are the fields of ChannelSettings, named by their
// settings-file keys.

#include <array>
#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/Channel.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelTypes.h"
#include "channel/ChannelNetwork.h"
#include "channel/HitListTable.h"
#include "core/FixedString.h"
#include "core/UniqueId.h"
#include "core/WakeSignal.h"
#include "channel/ChannelContext.h"
#include "settings/ChannelSettings.h"

class AppHost;
class ChannelNetwork;
class LocalFileStream;
class ReaderWakeups;
class Servent;
class NodeSettings;
class NodeState;
class SystemServices;

class ChannelManager : public ChannelSettings, public ChannelContext {
public:
    static constexpr int32_t channelSlots = 16;
    static constexpr int32_t searchTurns = 180;       // seconds findOrRelay waits for hits
    static constexpr int32_t queryEveryTurns = 60;    // findOrRelay queries at 0, 60 and 120 seconds
    static constexpr int32_t maxIdleChannels = 8;     // beyond this the one idle longest is stopped
    // Slots a relay asked for from outside (by a client no private filter
    // covers) never takes: they stay for this node's own broadcasts and what
    // its local listeners ask for, so remote requests cannot crowd them out.
    static constexpr int32_t localReserve = 4;

    // Who wants a channel found and relayed.
    enum class Asker { local, remote };

    // sys: clock, threads and sockets; settings: the node's settings (relay
    // interval, idle pause, log gate); state: its own address, firewall state
    // and streams served; host: the front end told of channels and hit lists.
    ChannelManager(SystemServices& sys, NodeSettings& settings, NodeState& state, AppHost& host);
    // Only tests end a manager: the channel threads still running are stopped
    // and waited for, briefly; if one does not end, the slots are left in memory
    // rather than freed under it.
    ~ChannelManager();
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    // ---- Slots and lookups ---------------------------------------------------
    Channel& channel(int32_t slot) { return tables->channels[size_t(slot)]; }
    const Channel& channel(int32_t slot) const { return tables->channels[size_t(slot)]; }

    // The first FREE slot, ALLOCATED with a copy of the description (not yet
    // playing), the mount text if any, status WAIT; null when all 16 are
    // taken, or when no more than keepFree are free.
    Channel* newChannel(const ChannelInfo& info, const char* mount = nullptr, int32_t keepFree = 0);
    Channel* channelById(const UniqueId& id);
    Channel* channelByIndex(int32_t index);
    // The channel waiting for a push connection for that hit index and not yet given one.
    Channel* channelAwaitingPush(uint32_t pushIndex);
    // Channels in use whose description satisfies the query, in slot order, at
    // most capacity of them; gives how many.
    int32_t matchChannels(const ChannelInfo& query, Channel** out, int32_t capacity);
    Channel* lookupChannel(const ChannelInfo& query);

    // A channel relayed from whichever host the network names for it.
    Channel* newRelayChannel(const ChannelInfo& info, bool stayConnected);
    // Waits up to 180 seconds for a hit list matching the query, querying the
    // network at 0, 60 and 120 seconds; gives the channel already carrying it,
    // or a new relay of it, as soon as a matching hit is stored. Null when
    // nothing is found or no slot is free, or as soon as stillWanted (asked
    // once a second) says the asker has gone. A remote asker's new relay
    // leaves localReserve slots free.
    Channel* findOrRelay(const ChannelInfo& query, const std::function<bool()>& stillWanted = {},
                         Asker asker = Asker::local);

    // ---- Searches and broadcasting ---------------------------------------------
    void beginSearch(const ChannelInfo& query);
    void endSearch();
    // The message for every channel this node broadcasts; those broadcasting now
    // take it as their comment and publish their description again.
    void setBroadcastMsg(const char* text);
    // The channels this node broadcasts take the message in force as their comment.
    void broadcastMessageChanged();
    // Announces every playing channel as a hit, to the given servent or to all
    // connected ones, with a TTL that grows with the channel's uptime.
    void announceChannels(Servent* to, int32_t minTTL, int32_t maxTTL);

    // The idle thread's channel work, once a pass: announcements every
    // relayBroadcast seconds, automatic queries, hit expiry and the IDLE rules.
    void housekeeping();

    // ---- Counts --------------------------------------------------------------
    int32_t countChannels() const;
    int32_t countRelayedChannels() const;
    int32_t countListenedChannels() const;
    int32_t countIdleChannels() const;
    uint32_t totalInputRate() const;  // bytes per second

    // ---- Hit lists -----------------------------------------------------------
    HitListTable& hitLists() override { return tables->hitLists; }
    const HitListTable& hitLists() const { return tables->hitLists; }
    // A hit that a hit packet announced: noted for an active search, taken over
    // by a local relay of the same channel, then stored in its hit list.
    bool storeHit(const ChannelInfo& info, const ChannelHit& hit, ChannelHit* stored = nullptr);

    // ---- The peer network ----------------------------------------------------
    // Until the node installs its peer network, queries and hits reach nobody.
    void setNetwork(ChannelNetwork* replacement);  // null: no network
    void announceNow() override;
    // The threads serving many readers at once that every channel's new packets wake.
    void setReaderWakeups(ReaderWakeups* threads);
    // This node's side of a hit: its address, firewall and busy state, and the TTL.
    HitAnnouncement ownAnnouncement(int32_t ttl) const;
    // Whether this node can take no further downstream of the channel: at its
    // limits, no room left for the channel's bitrate, or the channel full.
    bool isBusyFor(const Channel& ch) const;

    // The node's settings file, which holds its passwords: a fetched
    // broadcast never reads it, by whatever path it is named.
    void setSettingsFile(const char* path);
    bool isSettingsFile(const LocalFileStream& file) const override;

    // The settings file's channels. restoreChannel starts one that was read back
    // (from its URL, or as a relay found on the network); savedChannels lists the
    // channels worth saving and returns how many.
    void restoreChannel(const SavedChannel& saved);
    int32_t savedChannels(std::array<SavedChannel, channelSlots>& out) const;


    // The query of the search started from the admin pages or the desktop.
    ChannelInfo searchQuery;

    // Run-time state.
    std::atomic<uint32_t> lastSearchHitTime;
    std::atomic<uint32_t> lastAutoQueryTime;
    std::atomic<uint32_t> lastAnnounceTime;  // 0: none yet, so the first pass announces
    std::atomic<bool> searching;

private:
    struct Tables {
        std::array<Channel, channelSlots> channels;
        HitListTable hitLists;
    };

    void stopIdleChannels();

    std::unique_ptr<Tables> tables;
    mutable std::mutex settingsFileLock;  // guards settingsFile only
    std::string settingsFile;
    // Guards the allocation of channel slots.
    std::mutex lock;
};
