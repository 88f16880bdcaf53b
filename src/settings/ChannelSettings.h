#pragma once
// The channel settings: broadcasting, pushes, hit ageing and stream pacing.
// The channel manager holds them; they are declared here, beside the other
// settings, so that the settings file and pages reach them without the
// channel code.
//
// Numbers that worker threads read while the admin pages write them are
// relaxed atomics; the message is read as a copy. Defaults and bounds are in the settings table
// (settings/SettingsTable.cpp).

#include <atomic>
#include <cstdint>

#include "core/FixedString.h"
#include "core/LockedText.h"
#include "core/UniqueId.h"
#include "settings/MountSettings.h"

class SystemServices;

struct ChannelSettings {
    // The table's defaults; the broadcast identifier is random until the settings file sets it.
    explicit ChannelSettings(SystemServices& sys);

    // Generous: a variable-rate encoder peaks at two or three times what it
    // declares, and bursts briefly when it connects.
    static constexpr int32_t defaultEncoderRateFactor = 8;

    // Identifies this node as a broadcaster; the IDs of the channels it
    // publishes are derived from it.
    UniqueId broadcastID;

    // Section Broadcast.
    LockedText broadcastMsg;                     // attached to the channels this node broadcasts
    std::atomic<int32_t> broadcastMsgInterval;   // seconds between title and message in ICY metadata, 0 = never
    std::atomic<int32_t> icyMetaInterval;        // bytes between ICY metadata blocks offered to players
    std::atomic<int32_t> deadHitAge;             // seconds a hit lives without being refreshed
    std::atomic<int32_t> forceReadDelay;         // milliseconds of pause after each source read

    // Section Server.
    std::atomic<int32_t> maxStreamsPerChannel;  // relays one channel may feed, 0 = no limit
    // An encoder's connection is read at most this many times its declared
    // bitrate; 0 = no cap (nor for an encoder that declares no bitrate).
    std::atomic<int32_t> maxEncoderRateFactor;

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

    // The "[Mount]" sections.
    MountSettings mounts;
};

// A channel the settings file re-creates at start-up: a relayed channel kept
// connected, or a broadcast fetched from a URL. The protocol and content type
// are kept by their names, as the file writes them.
struct SavedChannel {
    FixedString name;
    FixedString genre;
    FixedString contactURL;  // the broadcaster's URL
    FixedString sourceURL;   // set for a broadcast fetched from a URL
    UniqueId id;
    FixedString sourceProtocol;
    FixedString contentType;
    int32_t bitrate = 0;
    bool stayConnected = false;
};
