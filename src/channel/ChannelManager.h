#pragma once
// The channel manager: owner of the node's channels and hit lists and of the
// channel settings (broadcasting, push, hit ageing and stream pacing). One
// instance lives for the whole process.
//
// Settings are plain fields named by their settings-file keys; numbers that
// worker threads read while the admin pages write them are relaxed atomics.

#include <array>
#include <atomic>
#include <cstdint>

#include "channel/ChannelTypes.h"
#include "core/FixedString.h"
#include "core/UniqueId.h"

// A channel the settings file re-creates at start-up: a relayed channel kept
// connected, or a broadcast fetched from a URL.
struct SavedChannel {
    FixedString name;
    FixedString genre;
    FixedString contactURL;  // the broadcaster's URL
    FixedString sourceURL;   // set for a broadcast fetched from a URL
    UniqueId id;
    SourceProtocol sourceProtocol = SourceProtocol::UNKNOWN;
    ContentType contentType = ContentType::UNKNOWN;
    int32_t bitrate = 0;
    bool stayConnected = false;
};

class ChannelManager {
public:
    static constexpr int32_t channelSlots = 16;

    ChannelManager();
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    // The settings file's channels. restoreChannel starts one that was read back
    // (from its URL, or as a relay found on the network); savedChannels lists the
    // channels worth saving and returns how many. Both work on the channel slots.
    void restoreChannel(const SavedChannel& saved);
    int32_t savedChannels(std::array<SavedChannel, channelSlots>& out) const;

    // Identifies this node as a broadcaster; the IDs of the channels it
    // publishes are derived from it. Random until the settings file sets it.
    UniqueId broadcastID;

    // Section Broadcast.
    FixedString broadcastMsg;                    // attached to the channels this node broadcasts
    std::atomic<int32_t> broadcastMsgInterval;   // seconds between title and message in ICY metadata, 0 = never
    std::atomic<int32_t> icyMetaInterval;        // bytes between ICY metadata blocks offered to players
    std::atomic<int32_t> deadHitAge;             // seconds a hit lives without being refreshed
    std::atomic<int32_t> forceReadDelay;         // milliseconds of pause after each source read

    // Section Server.
    std::atomic<int32_t> maxStreamsPerChannel;  // relays one channel may feed, 0 = no limit

    // Section Client.
    std::atomic<int32_t> minBroadcastTTL;
    std::atomic<int32_t> maxBroadcastTTL;
    std::atomic<int32_t> pushTries;
    std::atomic<int32_t> pushTimeout;  // seconds per push request
    std::atomic<int32_t> maxPushHops;
    std::atomic<int32_t> autoQuery;    // seconds between automatic queries, 0 = never
    std::atomic<int32_t> bumpskips;

    // Section Privacy.
    std::atomic<int32_t> maxUptime;  // cap on the uptime channels report, 0 = none

    std::atomic<uint32_t> lastAutoQueryTime;
};

// The process-wide channel manager. The application installs it once at
// start-up; tests install their own.
ChannelManager& chanMgr();
bool hasChannelManager();
void installChannelManager(ChannelManager* instance);  // not owned
