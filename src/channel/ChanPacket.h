#pragma once
// One typed piece of a channel's stream: the unit of the packet ring and of the
// packetised stream that nodes send each other (magic "VMRY", then packets).

#include <cstdint>

class Stream;

// Wire layout of one packet on a connection. Reader and writer both use it.
namespace ChanPacketWire {
constexpr int32_t typeOffset = 0;      // 4 bytes, most significant first ("DATA" travels as D, A, T, A)
constexpr int32_t lengthOffset = 4;    // 16-bit little-endian
constexpr int32_t reservedOffset = 6;  // 2 bytes, written as zero, ignored on reading
constexpr int32_t headerSize = 8;
}  // namespace ChanPacketWire

// The magic that opens a packetised channel stream.
inline constexpr char channelStreamMagic[4] = {'V', 'M', 'R', 'Y'};

// A packet type: four ASCII letters, the first the most significant byte.
constexpr uint32_t chanPacketType(const char (&t)[5])
{
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint32_t(uint8_t(t[3]));
}

struct ChanPacket {
    static constexpr uint32_t maxData = 16384;

    static constexpr uint32_t typeHead = chanPacketType("HEAD");  // stream header bytes
    static constexpr uint32_t typeData = chanPacketType("DATA");  // stream bytes
    static constexpr uint32_t typeMeta = chanPacketType("META");  // channel description as XML
    static constexpr uint32_t typeSync = chanPacketType("SYNC");  // sequence marker, signed 32-bit little-endian

    ChanPacket() = default;
    ChanPacket(uint32_t packetType, const void* bytes, uint32_t count) { init(packetType, bytes, count); }

    // Copies the bytes; a range longer than maxData is cut to its first maxData bytes.
    void init(uint32_t packetType, const void* bytes, uint32_t count);
    // A SYNC packet carrying number.
    void initSync(int32_t number);

    // Copies type, length and only the bytes in use (the data area is 16 KiB).
    void copyFrom(const ChanPacket& other);

    // The framing that goes before a packet's bytes on a connection.
    static void frameHead(uint32_t type, uint32_t len, uint8_t (&head)[ChanPacketWire::headerSize]);
    // Framing on a connection; receivePacket throws StreamException "Bad ChanPacket"
    // for a length field above maxData.
    void writePacket(Stream& out) const;
    void receivePacket(Stream& in);
    // Only the framing: type and len are set, the len bytes after it are left to read.
    void receiveHead(Stream& in);

    uint32_t type = 0;
    uint32_t len = 0;
    uint8_t data[maxData];  // only the first len bytes are meaningful; left uninitialised on purpose
};
