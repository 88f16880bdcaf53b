/*
 * Builds and reads the payloads of routed peer packets. Builders reset the header fields, choose
 * an id, then write either at fixed offsets (pong, push) or through a bounded writer that records
 * overflow (query, hit). Readers go through a payload view capped at the buffer size, so they do
 * not rely on the sender's length. Pongs and hit answers carry the id of the packet they reply to,
 * which ties them to the request.
 */
#include "peer/NetPacket.h"

#include "core/SystemServices.h"

#include <cstring>
#include <iterator>

#include "core/ByteOrder.h"
#include "core/IdList.h"
#include "core/Log.h"
#include "core/Version.h"
#include "formats/XmlNode.h"
#include "peer/PayloadWriter.h"

namespace {

// The declaration line that opens every XML text carried in a packet.
void writeXmlText(PayloadWriter& out, const XmlNode& element)
{
    // Readers recognise XML by this opening "<?xml" and treat a text without it as having none.
    out.writeLine("%s", "<?xml ?>");
    element.write(out, 1);
}

// Leaves the id and the data bytes as they were, so each builder has to set its own id and final
// length.
void startPacket(NetPacket& p, uint8_t function, uint8_t ttl)
{
    p.function = function;
    p.ttl = ttl;
    p.hops = 0;
    p.length = 0;
}

}  // namespace

const char* NetPacket::functionName(uint8_t function)
{
    switch (function) {
    case functionPing: return "PING";
    case functionPong: return "PONG";
    case functionPush: return "PUSH";
    case functionQuery: return "QUERY";
    case functionHit: return "HIT";
    default: return "UNKNOWN";
    }
}

const char* packetResultName(int32_t result)
{
    // Indexed by the PacketResult values, so the order must match that enum: 6 gives DUPLICATE.
    static constexpr const char* names[] = {"PROCESS", "DEAD",      "DISCARD",    "ACCEPTED", "BROADCAST",
                                            "ROUTE",   "DUPLICATE", "BADVERSION", "DROP"};
    return result >= 0 && result < int32_t(std::size(names)) ? names[result] : "UNKNOWN";
}

void NetPacket::makePing(SystemServices& sys, uint8_t newTtl)
{
    startPacket(*this, functionPing, newTtl);
    id.generate(sys);
}

void NetPacket::makePong(const HostAddr& host, bool announceSelf, const NetPacket& ping, uint32_t channelCount,
                         uint32_t streamOutput)
{
    using namespace PongLayout;
    // The ping's hop count becomes the reply's range: a ping that travelled 3 hops is answered
    // with a ttl of 3.
    startPacket(*this, functionPong, ping.hops);
    id = ping.id;
    // The data buffer starts uninitialised; clearing it makes both counts go out as 0 when they
    // are withheld.
    std::memset(data, 0, size);
    putLE16(data + portOffset, host.port);
    putBE32(data + ipOffset, host.ip);
    if (announceSelf) {
        putLE32(data + channelCountOffset, channelCount);
        putLE32(data + streamOutputOffset, streamOutput);
    }
    length = size;
}

// The four fields fill all 26 bytes (16 + 4 + 4 + 2), so no clearing is needed first.
void NetPacket::makePush(SystemServices& sys, const UniqueId& hitPacketId, int32_t channelIndex, uint8_t hitHops, const HostAddr& ownHost)
{
    using namespace PushLayout;
    startPacket(*this, functionPush, hitHops);
    id.generate(sys);
    std::memcpy(data + targetIdOffset, hitPacketId.id, UniqueId::size);
    putLE32(data + channelIndexOffset, uint32_t(channelIndex));
    putBE32(data + ipOffset, ownHost.ip);
    putLE16(data + portOffset, ownHost.port);
    length = size;
}

bool NetPacket::makeQuery(SystemServices& sys, const char* text, const XmlNode* queryElement, uint8_t newTtl)
{
    startPacket(*this, functionQuery, newTtl);
    id.generate(sys);
    PayloadWriter out(data, maxData);
    out.put16(0);  // minimum speed
    out.putText(text ? text : "");
    if (queryElement) writeXmlText(out, *queryElement);
    // Set even after an overflow, so only the return value tells whether the packet is usable.
    length = out.length();
    return !out.overflowed();
}

bool NetPacket::makeHit(SystemServices& sys, const HostAddr& host, const HitChannel* channels, int32_t count, const NetPacket* query,
                        HitFlags flags, uint8_t newTtl, const XmlNode& serventElement, IdList& originatedIds)
{
    using namespace HitLayout;
    startPacket(*this, functionHit, newTtl);
    id.generate(sys);
    PayloadWriter out(data, maxData);

    uint8_t header[headerSize];
    // Read back as a signed byte, so a count above 127 would arrive as negative and hide every
    // record.
    header[countOffset] = uint8_t(count);
    putLE16(header + portOffset, host.port);
    putBE32(header + ipOffset, host.ip);
    putLE32(header + unsolicitedOffset, query ? 0 : 1);
    out.write(header, headerSize);

    for (int32_t i = 0; i < count; ++i) {
        const HitChannel& channel = channels[i];
        uint8_t record[recordFixedSize];
        putLE32(record + recordIndexOffset, uint32_t(channel.index));
        // Only the low 16 bits travel: a bitrate of 70000 would arrive as 4464.
        putLE16(record + recordBitrateOffset, uint16_t(channel.bitrate));
        putLE16(record + recordListenersOffset, uint16_t(channel.listeners));
        out.write(record, recordFixedSize);
        // The empty name still needs its zero byte, or the reader would take the XML for the name.
        // The zero after the XML likewise ends that text, or stands for an empty one when there is
        // no element.
        out.put8(0);  // no file name
        if (channel.element) writeXmlText(out, *channel.element);
        out.put8(0);
    }

    uint8_t trailer[trailerFixedSize];
    std::memcpy(trailer + vendorOffset, vendorCode, sizeof vendorCode);
    trailer[openDataSizeOffset] = openDataSize;
    trailer[enableMaskOffset] = enableMask;
    // A stable, firewalled node announcing its channels sends 0x01 + 0x08 + 0x20 = 0x29; an answer
    // to a query drops the 0x20.
    trailer[flagsOffset] = uint8_t((flags.firewalled ? flagFirewalled : 0) | (flags.busy ? flagBusy : 0) |
                                   (flags.stable ? flagStable : 0) | (query ? 0 : flagBroadcast));
    out.write(trailer, trailerFixedSize);

    // The servent document goes in only whole, with its zero byte, in at most 255 bytes.
    uint8_t document[maxPrivateData];
    // Built in its own buffer because the length byte comes first, and so that an oversized
    // document does not mark the whole packet as overflowed. In that case a zero length is sent
    // and the hit stays valid without private data.
    PayloadWriter privateData(document, maxPrivateData);
    writeXmlText(privateData, serventElement);
    privateData.put8(0);
    if (privateData.overflowed()) {
        out.put8(0);
    } else {
        out.put8(uint8_t(privateData.length()));
        out.write(document, int32_t(privateData.length()));
    }
    // An answer ends with the query's id, an announcement with its own; the packet header carries
    // the new id in both cases.
    out.write(query ? query->id.id : id.id, UniqueId::size);

    length = out.length();
    logNetworkMessage("Created Hit packet: %d bytes, %d channels", int(length), int(count));
    // A payload of exactly 2000 bytes is refused too, so 1999 is the largest sent. The id is
    // remembered only past this point, so a failed hit leaves no entry in the list.
    if (out.overflowed() || length >= maxData) return false;
    originatedIds.add(id, sys.getTime());
    return true;
}

std::unique_ptr<XmlNode> NetPacket::makeServentElement(int32_t maxPreviewTime)
{
    return std::make_unique<XmlNode>("servent agent=\"%s\" preview=\"%d\"", velmorayAgent, int(maxPreviewTime));
}

PongPayload NetPacket::readPong() const
{
    using namespace PongLayout;
    uint8_t b[size];
    payload().read(b, size);
    PongPayload pong;
    pong.host = HostAddr(getBE32(b + ipOffset), getLE16(b + portOffset));
    pong.channelCount = getLE32(b + channelCountOffset);
    pong.streamOutput = getLE32(b + streamOutputOffset);
    return pong;
}

PushPayload NetPacket::readPush() const
{
    using namespace PushLayout;
    PayloadReader in = payload();
    PushPayload push;
    in.readWhole(push.targetId.id, UniqueId::size);  // zeros unless all 16 bytes are there
    uint8_t b[size];
    // Starts again from the beginning, because the offsets count from the start of the payload and
    // the first reader has already moved past the id.
    payload().read(b, size);
    push.channelIndex = getLE32(b + channelIndexOffset);
    push.host = HostAddr(getBE32(b + ipOffset), getLE16(b + portOffset));
    return push;
}

QueryPayload NetPacket::readQuery() const&
{
    QueryPayload query;
    PayloadReader in = payload();
    in.skip(QueryLayout::textOffset);
    TextView text = in.text(QueryLayout::maxTextScan);
    std::memcpy(query.text, text.data, text.length);
    // The buffer is one byte longer than the scan limit, so a text of 256 bytes still has room for
    // its terminator.
    query.text[text.length] = 0;
    query.xmlPart = in.view(in.remaining());
    return query;
}

void NetPacket::copyFrom(const NetPacket& other)
{
    function = other.function;
    ttl = other.ttl;
    hops = other.hops;
    id = other.id;
    // Capped before the copy, which uses the new value: a claimed length of 5000 copies 2000 bytes
    // and stays within both buffers.
    length = other.length > maxData ? maxData : other.length;
    std::memcpy(data, other.data, length);
}
