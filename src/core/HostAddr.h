#pragma once
// A host: IPv4 address in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d),
// TCP port, a spare value for whoever stores hosts, and the name as given.
//
// A client reached over IPv6 (players, admin pages, encoders: the peer
// protocol is IPv4 only) has its address in ip6 and ip 0, except the
// loopback ::1, which is this machine as 127.0.0.1 is: it keeps ip
// 127.0.0.1 as well, so every test of "this machine" and every filter of
// 127.0.0.1 holds for it. An IPv4 client seen through an IPv6 socket
// (::ffff:a.b.c.d) is a plain IPv4 host.

#include <array>
#include <atomic>
#include <cstdint>

struct HostAddr {
    static constexpr int nameCapacity = 128;
    // "[ffff:...:ffff]:65535" and its end fit.
    static constexpr int textCapacity = 48;

    uint32_t ip = 0;
    uint16_t port = 0;
    int32_t value = 0;
    char name[nameCapacity] = {};
    std::array<uint8_t, 16> ip6{};  // network order; all zero for an IPv4 host

    HostAddr() = default;
    HostAddr(uint32_t address, uint16_t portNumber) : ip(address), port(portNumber) {}
    // An address as an IPv6 socket gives it (network order), mapped as above.
    static HostAddr fromIPv6(const uint8_t* bytes, uint16_t portNumber);

    bool isIPv6() const;
    // The same machine, whatever the ports.
    bool sameAddress(const HostAddr& other) const { return ip == other.ip && ip6 == other.ip6; }

    // Name with an optional ":port"; the address is resolved (0 when it cannot be).
    void fromName(const char* text, uint16_t defaultPort);
    // Dotted address with an optional ":port"; anything else gives ip 0.
    void fromIPText(const char* text, uint16_t defaultPort);

    bool isLocalhost() const { return ip == 0x7F000001u; }
    bool matchesMask(const HostAddr& pattern) const;
    // Has an address, or a name and a proxy that resolves names (the node's
    // settings say whether it has one).
    bool isUsable(bool proxyResolvesNames) const { return ip != 0 || isIPv6() || (name[0] && proxyResolvesNames); }
    bool isSet() const { return ip != 0 || isIPv6(); }
    // Loopback 127.0.0.1 or a private range (10/8, 172.16/12, 192.168/16);
    // over IPv6 the loopback, link-local (fe80::/10) and unique local (fc00::/7) addresses.
    bool isLocalTraffic() const;

    void ipText(char* out, int capacity) const;    // "%d.%d.%d.%d", or the IPv6 form ("2001:db8::1")
    void toText(char* out, int capacity) const;    // "%d.%d.%d.%d:%d", or "[2001:db8::1]:%d"

    bool operator==(const HostAddr& other) const { return ip == other.ip && port == other.port && ip6 == other.ip6; }

    uint8_t octet(int i) const { return uint8_t(ip >> (24 - 8 * i)); }  // octet 0 is the most significant
};

// A host's address and port that other threads read while its owner
// changes it, each part atomic (a reader may see the parts of two stores,
// as it could of the two words this replaced).
class SharedHostAddr {
public:
    void store(const HostAddr& host);
    HostAddr load() const;
    bool sameAddress(const HostAddr& host) const;

private:
    std::atomic<uint32_t> ip{0};
    std::atomic<uint16_t> port{0};
    std::atomic<uint64_t> ip6High{0}, ip6Low{0};
};

