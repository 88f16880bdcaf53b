#pragma once
// The description of one channel. The same record describes a channel this node
// carries, a channel other hosts announced, the query of a channel search, and
// the "channel" element that travels between nodes. Copied by value throughout.

#include <cstdint>
#include <memory>

#include "channel/ChannelTypes.h"
#include "core/FixedString.h"
#include "core/UniqueId.h"

class XmlNode;

struct TrackInfo {
    void clear();

    FixedString contact;  // a contact address or URL for the track
    FixedString title;
    FixedString artist;
    FixedString album;
    FixedString genre;
};

class ChannelInfo {
public:
    ChannelInfo() { init(); }

    // Every member back to zero or empty.
    void init();
    // A 32-digit hex identifier, or else a channel name (the path of a stream request).
    void setIdOrName(const char* text);

    // Seconds from playStartTime to now (0 when not started), capped at
    // maxUptime when that is above 0.
    uint32_t getUptime(uint32_t now, int32_t maxUptime) const;
    // Takes over what an announcement says: nothing when it has no name; name,
    // bitrate and type only while this record's type is unknown; the track,
    // comment, genre and URL always. Identifier, description and counters stay.
    void update(const ChannelInfo& other);
    // Whether this channel satisfies the search query; any one set criterion that
    // agrees is enough, and an empty query matches everything.
    bool match(const ChannelInfo& query) const;

    // The XML forms; the caller owns each node. Every text value is escaped, so
    // nothing a channel name holds can add or break markup.
    // uptime is what the element reports (see getUptime).
    std::unique_ptr<XmlNode> makeChannelElement(uint32_t uptime) const;
    std::unique_ptr<XmlNode> makeTrackElement() const;
    std::unique_ptr<XmlNode> makeQueryElement() const;
    // A local channel as the status report shows it: the channel element with a
    // "relay" child and the track child.
    std::unique_ptr<XmlNode> makeRelayChannelElement(uint32_t uptime, int32_t listeners, int32_t relays,
                                                     int32_t hosts, ChannelStatus status) const;

    // Takes the attributes present in a "channel" element (and its "track" child);
    // absent attributes leave members as they are.
    void readFromElement(const XmlNode& element);
    void initFromXml(const XmlNode& element);
    void readTrackElement(const XmlNode& element);

    FixedString name;
    UniqueId id;  // all zero: no identifier yet
    int32_t bitrate = 0;  // kbit/s, 0 = unspecified
    ContentType contentType = ContentType::UNKNOWN;
    SourceProtocol sourceProtocol = SourceProtocol::UNKNOWN;
    uint32_t playStartTime = 0;  // 0 = not started
    uint32_t skips = 0;          // stream discontinuities seen recently
    int32_t playing = 0;         // 1 while the owning channel receives or broadcasts
    TrackInfo track;
    FixedString desc;
    FixedString genre;
    FixedString url;      // the broadcaster's contact URL
    FixedString comment;  // for broadcast channels, the broadcaster message
};
