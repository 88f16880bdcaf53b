#pragma once
// An IPv4 host: address in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d),
// TCP port, a spare value for whoever stores hosts, and the name as given.

#include <cstdint>

struct HostAddr {
    static constexpr int nameCapacity = 128;

    uint32_t ip = 0;
    uint16_t port = 0;
    int32_t value = 0;
    char name[nameCapacity] = {};

    HostAddr() = default;
    HostAddr(uint32_t address, uint16_t portNumber) : ip(address), port(portNumber) {}

    // Name with an optional ":port"; the address is resolved (0 when it cannot be).
    void fromName(const char* text, uint16_t defaultPort);
    // Dotted address with an optional ":port"; anything else gives ip 0.
    void fromIPText(const char* text, uint16_t defaultPort);

    bool isLocalhost() const { return ip == 0x7F000001u; }
    bool matchesMask(const HostAddr& pattern) const;
    // Has an address, or a name and a proxy that resolves names (the node's
    // settings say whether it has one).
    bool isUsable(bool proxyResolvesNames) const { return ip != 0 || (name[0] && proxyResolvesNames); }
    bool isSet() const { return ip != 0; }
    // Loopback 127.0.0.1 or a private range (10/8, 172.16/12, 192.168/16).
    bool isLocalTraffic() const;

    void ipText(char* out, int capacity) const;    // "%d.%d.%d.%d"
    void toText(char* out, int capacity) const;    // "%d.%d.%d.%d:%d"

    bool operator==(const HostAddr& other) const { return ip == other.ip && port == other.port; }

    uint8_t octet(int i) const { return uint8_t(ip >> (24 - 8 * i)); }  // octet 0 is the most significant
};
