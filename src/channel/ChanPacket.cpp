#include "channel/ChanPacket.h"

#include <cstring>

#include "core/Exceptions.h"
#include "core/Stream.h"

void ChanPacket::init(uint32_t packetType, const void* bytes, uint32_t count)
{
    type = packetType;
    len = bytes ? (count > maxData ? maxData : count) : 0;
    if (len) std::memcpy(data, bytes, len);
}

void ChanPacket::initSync(int32_t number)
{
    uint32_t u = uint32_t(number);
    uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    init(typeSync, b, sizeof b);
}

void ChanPacket::copyFrom(const ChanPacket& other)
{
    type = other.type;
    len = other.len > maxData ? maxData : other.len;
    std::memcpy(data, other.data, len);
}

void ChanPacket::writePacket(Stream& out) const
{
    using namespace ChanPacketWire;
    uint8_t header[headerSize] = {};
    header[typeOffset + 0] = uint8_t(type >> 24);
    header[typeOffset + 1] = uint8_t(type >> 16);
    header[typeOffset + 2] = uint8_t(type >> 8);
    header[typeOffset + 3] = uint8_t(type);
    header[lengthOffset + 0] = uint8_t(len);
    header[lengthOffset + 1] = uint8_t(len >> 8);
    out.write(header, headerSize);
    if (len) out.write(data, int32_t(len));
}

void ChanPacket::receivePacket(Stream& in)
{
    using namespace ChanPacketWire;
    uint8_t header[headerSize] = {};
    in.read(header, headerSize);
    type = uint32_t(header[typeOffset]) << 24 | uint32_t(header[typeOffset + 1]) << 16 |
           uint32_t(header[typeOffset + 2]) << 8 | uint32_t(header[typeOffset + 3]);
    // The field is signed on the wire: 32768 and above sign-extend to huge lengths.
    int16_t field = int16_t(uint16_t(header[lengthOffset] | header[lengthOffset + 1] << 8));
    uint32_t length = uint32_t(int32_t(field));
    if (length > maxData) {
        len = 0;
        throw StreamException("Bad ChanPacket");
    }
    len = length;
    if (len) in.read(data, int32_t(len));
}
