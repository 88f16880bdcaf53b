/*
 * Builds channel packets in memory and moves them over a connection as an 8-byte head followed by
 * the bytes. Sending and receiving share one head layout, and the length is checked before any
 * bytes are read into the fixed data area.
 */
#include "channel/ChanPacket.h"

#include <cstring>

#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Stream.h"

void ChanPacket::init(uint32_t packetType, const void* bytes, uint32_t count)
{
    type = packetType;
    // Null bytes give an empty packet whatever count says; a count of 20000 is cut to 16384.
    len = bytes ? (count > maxData ? maxData : count) : 0;
    if (len) std::memcpy(data, bytes, len);
}

void ChanPacket::initSync(int32_t number)
{
    uint8_t b[4];
    putLE32(b, uint32_t(number));
    init(typeSync, b, sizeof b);
}

void ChanPacket::copyFrom(const ChanPacket& other)
{
    type = other.type;
    len = other.len > maxData ? maxData : other.len;
    std::memcpy(data, other.data, len);
}

void ChanPacket::frameHead(uint32_t type, uint32_t len, uint8_t (&head)[ChanPacketWire::headerSize])
{
    using namespace ChanPacketWire;
    putBE32(head + typeOffset, type);
    // The length is not checked here: above 65535 it would lose its high bits, while anything up
    // to maxData fits.
    putLE16(head + lengthOffset, uint16_t(len));
    head[reservedOffset] = 0;
    head[reservedOffset + 1] = 0;
}

void ChanPacket::writePacket(Stream& out) const
{
    using namespace ChanPacketWire;
    uint8_t header[headerSize];
    frameHead(type, len, header);
    out.write(header, headerSize);
    if (len) out.write(data, int32_t(len));
}

void ChanPacket::receivePacket(Stream& in)
{
    receiveHead(in);
    if (len) in.read(data, int32_t(len));
}

void ChanPacket::receiveHead(Stream& in)
{
    using namespace ChanPacketWire;
    uint8_t header[headerSize] = {};
    in.read(header, headerSize);
    type = getBE32(header + typeOffset);
    // The field is signed on the wire: 32768 and above sign-extend to huge lengths.
    int16_t field = int16_t(getLE16(header + lengthOffset));
    uint32_t length = uint32_t(int32_t(field));
    // A field of 0x8000 has become 4294934592 here, so this one test refuses negative lengths as
    // well as those from 16385 to 32767.
    if (length > maxData) {
        len = 0;
        throw StreamException("Bad ChanPacket");
    }
    len = length;
}
