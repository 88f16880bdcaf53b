#pragma once
// Byte order of peer packets: integers little-endian, IPv4 addresses most
// significant octet first. Kept here, in one place, for the packet layouts.

#include <cstdint>

namespace PacketByteOrder {

inline void put16(uint8_t* at, uint16_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

inline void put32(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

// ip in host order (a.b.c.d is a<<24 | ...); a travels first.
inline void putIPv4(uint8_t* at, uint32_t ip)
{
    at[0] = uint8_t(ip >> 24);
    at[1] = uint8_t(ip >> 16);
    at[2] = uint8_t(ip >> 8);
    at[3] = uint8_t(ip);
}

inline uint16_t get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

inline uint32_t get32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline uint32_t getIPv4(const uint8_t* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

}  // namespace PacketByteOrder
