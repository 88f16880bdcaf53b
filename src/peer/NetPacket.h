#pragma once
// One routed peer packet (ping, pong, push, query, hit): the record that is
// copied by value into the output queues, its wire layout, the layout of each
// payload, the builders that fill one and the readers of each payload.
// The layouts below are the one definition both the builders and the readers use:
// integers little-endian, IPv4 addresses in network order (core/ByteOrder.h).

#include <cstdint>
#include <memory>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "peer/PayloadReader.h"

class IdList;
class SystemServices;
class XmlNode;

// Wire layout of a packet: a 23-byte header, then `length` payload bytes.
namespace NetPacketWire {
constexpr uint32_t idOffset = 0;  // 16 bytes
constexpr uint32_t functionOffset = 16;
constexpr uint32_t ttlOffset = 17;
constexpr uint32_t hopsOffset = 18;
constexpr uint32_t lengthOffset = 19;  // 32-bit little-endian
constexpr uint32_t headerSize = 23;
static_assert(idOffset + UniqueId::size == functionOffset);
}  // namespace NetPacketWire

namespace PongLayout {
constexpr uint32_t portOffset = 0;          // 16-bit
constexpr uint32_t ipOffset = 2;            // network order
constexpr uint32_t channelCountOffset = 6;  // 32-bit
constexpr uint32_t streamOutputOffset = 10; // 32-bit, bytes per second
constexpr uint32_t size = 14;
}  // namespace PongLayout

namespace PushLayout {
constexpr uint32_t targetIdOffset = 0;  // 16 bytes: the id of the hit packet
constexpr uint32_t channelIndexOffset = 16;
constexpr uint32_t ipOffset = 20;  // network order
constexpr uint32_t portOffset = 24;
constexpr uint32_t size = 26;
}  // namespace PushLayout

namespace QueryLayout {
constexpr uint32_t minSpeedOffset = 0;  // 16-bit, written as 0, ignored on reading
constexpr uint32_t textOffset = 2;      // zero-terminated, then the optional XML part
constexpr uint32_t maxTextScan = 256;
}  // namespace QueryLayout

namespace HitLayout {
// Header.
constexpr uint32_t countOffset = 0;  // signed byte; 0 or less means no records
constexpr uint32_t portOffset = 1;
constexpr uint32_t ipOffset = 3;           // network order
constexpr uint32_t unsolicitedOffset = 7;  // 32-bit: 1 for an announcement, 0 for an answer
constexpr uint32_t headerSize = 11;
// Fixed start of each channel record; a zero-terminated file name and the
// zero-terminated XML text follow.
constexpr uint32_t recordIndexOffset = 0;
constexpr uint32_t recordBitrateOffset = 4;    // kbit/s, low 16 bits
constexpr uint32_t recordListenersOffset = 6;  // low 16 bits
constexpr uint32_t recordFixedSize = 8;
constexpr uint32_t maxNameScan = 256;
constexpr uint32_t maxXmlScan = 4000;
constexpr uint32_t xmlLimit = 2000;  // usable XML, its zero byte included, is shorter
// Fixed start of the trailer; open data beyond its 2 bytes, the private-data
// length byte, the private data and the 16-byte servent ID follow.
constexpr uint32_t vendorOffset = 0;  // 4 bytes
constexpr uint32_t openDataSizeOffset = 4;
constexpr uint32_t enableMaskOffset = 5;
constexpr uint32_t flagsOffset = 6;
constexpr uint32_t trailerFixedSize = 7;
constexpr char vendorCode[4] = {'Y', 'R', 'M', 'V'};
constexpr uint8_t openDataSize = 2;  // the mask and the flags
constexpr uint8_t enableMask = 0x2D;
constexpr uint8_t flagFirewalled = 0x01, flagBusy = 0x04, flagStable = 0x08, flagBroadcast = 0x20;
constexpr uint32_t maxPrivateData = 255;
}  // namespace HitLayout

// The outcome of the packet pipeline, as logged with each packet.
enum class PacketResult : int32_t {
    process = 0, dead = 1, discard = 2, accepted = 3, broadcast = 4, route = 5, duplicate = 6, badVersion = 7, drop = 8,
};
const char* packetResultName(int32_t result);

struct PongPayload {
    HostAddr host;
    uint32_t channelCount = 0;
    uint32_t streamOutput = 0;
};

struct PushPayload {
    UniqueId targetId;
    uint32_t channelIndex = 0;
    HostAddr host;  // where to connect to
};

struct QueryPayload {
    char text[QueryLayout::maxTextScan + 1] = {};  // the search text, always terminated
    TextView xmlPart;  // everything after the text
    bool hasXml() const { return xmlPart.startsWith("<?xml"); }
};

// One channel of a hit to build. The element is the channel's "channel"
// element with its "track" child; it is written with its following siblings.
struct HitChannel {
    int32_t index = 0;
    uint32_t bitrate = 0;
    int32_t listeners = 0;
    const XmlNode* element = nullptr;
};

// What decides the flags of a hit (worked out by the caller from node state).
struct HitFlags {
    bool firewalled = false;
    bool busy = false;
    bool stable = false;
};

struct NetPacket {
    static constexpr uint32_t maxData = 2000;

    static constexpr uint8_t functionPing = 0x00;
    static constexpr uint8_t functionPong = 0x01;
    static constexpr uint8_t functionPush = 0x40;
    static constexpr uint8_t functionQuery = 0x80;
    static constexpr uint8_t functionHit = 0x81;

    static const char* functionName(uint8_t function);
    const char* functionName() const { return functionName(function); }

    // Builders; each sets hops to 0. A new id comes from the random numbers of sys.
    void makePing(SystemServices& sys, uint8_t ttl);
    // Answers ping (same id, ttl = its hops); the counts travel only when announceSelf.
    void makePong(const HostAddr& host, bool announceSelf, const NetPacket& ping, uint32_t channelCount,
                  uint32_t streamOutput);
    // Asks the host of a hit (hitPacketId, its channelIndex, reached in hitHops) to connect to ownHost.
    void makePush(SystemServices& sys, const UniqueId& hitPacketId, int32_t channelIndex, uint8_t hitHops, const HostAddr& ownHost);
    // text and queryElement may be null. False when the payload did not fit
    // (the packet must not be sent).
    bool makeQuery(SystemServices& sys, const char* text, const XmlNode* queryElement, uint8_t ttl);
    // Answers the query when query is given, else announces the channels. The
    // servent element is the private data (see makeServentElement). True when
    // the whole hit fits below maxData; its id is then added to originatedIds.
    bool makeHit(SystemServices& sys, const HostAddr& host, const HitChannel* channels, int32_t count, const NetPacket* query,
                 HitFlags flags, uint8_t ttl, const XmlNode& serventElement, IdList& originatedIds);
    // The "servent" element a hit carries as private data.
    static std::unique_ptr<XmlNode> makeServentElement(int32_t maxPreviewTime);

    // Readers of the payloads; short payloads read as zeros.
    PongPayload readPong() const;
    PushPayload readPush() const;
    // The XML part points into this packet, so a temporary packet is refused.
    QueryPayload readQuery() const&;
    QueryPayload readQuery() const&& = delete;

    // Copies the header and only the payload bytes in use.
    void copyFrom(const NetPacket& other);
    PayloadReader payload() const { return PayloadReader(data, length > maxData ? maxData : length); }

    uint8_t function = 0;
    uint8_t ttl = 0;
    uint8_t hops = 0;
    uint32_t length = 0;  // 0 to maxData
    UniqueId id;
    uint8_t data[maxData];  // only the first length bytes are meaningful; left uninitialised on purpose
};
