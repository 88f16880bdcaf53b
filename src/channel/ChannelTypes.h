#pragma once
// The small enumerations every channel piece shares, with their display names.
// Each is stored as a 32-bit integer; a value outside the table has the name of
// the table's "unknown" entry.

#include <cstdint>

enum class ContentType : int32_t {
    UNKNOWN = 0,
    RAW = 1,
    MP3 = 2,
    OGG = 3,
    MOV = 4,
    MPG = 5,
    NSV = 6,
    WMA = 7,
    WMV = 8,
    PLS = 9,   // playlist (PLS or M3U); only for file names and playlist detection
    ASX = 10,  // playlist; never a channel's type
};

enum class SourceProtocol : int32_t {
    UNKNOWN = 0,
    VELMORAY = 1,  // packetised channel stream from another node
    HTTP = 2,
    FILE = 3,
    MMS = 4,
};

enum class SourceType : int32_t {
    NONE = 0,
    VELMORAY = 1,   // relayed from a peer
    SHOUTCAST = 2,  // an ICY encoder connected in
    ICECAST = 3,    // an ICE/SOURCE encoder connected in
    URL = 4,        // fetched from a URL
};

enum class ChannelStatus : int32_t {
    NONE = 0,
    WAIT = 1,
    CONNECT = 2,
    REQUEST = 3,
    CLOSE = 4,
    RECEIVE = 5,
    BROADCAST = 6,
    ABORT = 7,
    SEARCH = 8,
    NOHOSTS = 9,
    IDLE = 10,
    ERROR = 11,
};

// "UNKNOWN" for anything outside RAW..WMV, playlists included.
const char* getTypeName(ContentType type);
// Case-insensitive; "PLS" and "M3U" give PLS, anything unknown UNKNOWN.
ContentType getTypeFromName(const char* name);
// The extension of stream URLs; "stream" for every type without its own.
const char* getTypeExtension(ContentType type);

const char* getProtocolName(SourceProtocol protocol);
SourceProtocol getProtocolFromName(const char* name);

const char* getSourceTypeName(SourceType type);
const char* getStatusName(ChannelStatus status);
