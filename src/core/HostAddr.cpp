/*
 * Turns names, dotted text and raw IPv6 bytes into HostAddr values, tests them against masks and
 * local ranges, prints them, and passes them between threads. IPv4 lives in ip and IPv6 in ip6, so
 * the tests and printers ask isIPv6 before they read octets. The shared form packs ip6 into two
 * 64-bit words that are stored and loaded one by one.
 */
#include "core/HostAddr.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/NameResolver.h"

namespace {

uint32_t packOctets(const int (&o)[4]) { return uint32_t(o[0]) << 24 | uint32_t(o[1]) << 16 | uint32_t(o[2]) << 8 | uint32_t(o[3]); }

bool octetsInRange(const int (&o)[4])
{
    for (int v : o)
        if (v < 0 || v > 255) return false;
    return true;
}

// A port number, or 0 when the text is not one (0 means unknown).
uint16_t parsePort(const char* text)
{
    char* end = nullptr;
    long port = strtol(text, &end, 10);
    // end stays at text when no number was read, so "abc" gives 0, as do -1 and 65536.
    if (end == text || port < 0 || port > 65535) return 0;
    return uint16_t(port);
}

}  // namespace

void HostAddr::fromName(const char* text, uint16_t defaultPort)
{
    if (!text || !*text) {
        ip = 0;
        port = 0;
        return;
    }
    snprintf(name, sizeof name, "%s", text);
    port = defaultPort;
    // Works on the copy in name, and reads the port before the colon becomes the end of the
    // string: "host:80" gives port 80 and leaves "host" to resolve. A bad port gives 0, not
    // defaultPort.
    if (char* colon = strchr(name, ':')) {
        port = parsePort(colon + 1);
        *colon = 0;
    }
    ip = resolveIPv4(name);
}

void HostAddr::fromIPText(const char* text, uint16_t defaultPort)
{
    int o[4] = {};
    if (!text) text = "";
    if (strchr(text, ':')) {
        int p = 0;
        if (sscanf(text, "%03d.%03d.%03d.%03d:%d", &o[0], &o[1], &o[2], &o[3], &p) == 5 && octetsInRange(o) &&
            p >= 0 && p <= 65535) {
            ip = packOctets(o);
            port = uint16_t(p);
        } else {
            ip = 0;
            port = 0;
        }
        return;
    }
    // Without a colon the default port is kept even when the address is then refused.
    port = defaultPort;
    if (sscanf(text, "%03d.%03d.%03d.%03d", &o[0], &o[1], &o[2], &o[3]) == 4 && octetsInRange(o))
        ip = packOctets(o);
    else
        ip = 0;
}

HostAddr HostAddr::fromIPv6(const uint8_t* bytes, uint16_t portNumber)
{
    HostAddr host(0, portNumber);
    static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes, mappedPrefix, sizeof mappedPrefix) == 0) {
        host.ip = uint32_t(bytes[12]) << 24 | uint32_t(bytes[13]) << 16 | uint32_t(bytes[14]) << 8 | uint32_t(bytes[15]);
        return host;
    }
    std::memcpy(host.ip6.data(), bytes, host.ip6.size());
    if (std::memcmp(bytes, loopback, sizeof loopback) == 0) host.ip = 0x7F000001u;
    return host;
}

bool HostAddr::isIPv6() const
{
    for (uint8_t b : ip6)
        if (b) return true;
    return false;
}

bool HostAddr::matchesMask(const HostAddr& pattern) const
{
    if (pattern.ip == 0) return false;
    // An IPv6 client has no octets: only the mask of every address takes it in.
    if (ip == 0 && isIPv6()) return pattern.ip == 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i)
        if (pattern.octet(i) != 255 && pattern.octet(i) != octet(i)) return false;
    return true;
}

bool HostAddr::isLocalTraffic() const
{
    if (isLocalhost()) return true;
    // Settled here because the octets below describe IPv4 only. Mask 0xC0 keeps the top two bits
    // of the second byte, so fe80 to febf pass; mask 0xFE drops the lowest bit, so fc and fd both
    // pass.
    if (isIPv6()) return (ip6[0] == 0xFE && (ip6[1] & 0xC0) == 0x80) || (ip6[0] & 0xFE) == 0xFC;
    if (octet(0) == 10) return true;
    if (octet(0) == 172 && octet(1) >= 16 && octet(1) <= 31) return true;
    return octet(0) == 192 && octet(1) == 168;
}

void HostAddr::ipText(char* out, int capacity) const
{
    if (!out || capacity <= 0) return;
    // Asked first, so the IPv6 loopback prints as ::1 although its ip holds 127.0.0.1.
    if (isIPv6()) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, ip6.data(), text, sizeof text);
        snprintf(out, size_t(capacity), "%s", text);
        return;
    }
    snprintf(out, size_t(capacity), "%d.%d.%d.%d", octet(0), octet(1), octet(2), octet(3));
}

void HostAddr::toText(char* out, int capacity) const
{
    if (!out || capacity <= 0) return;
    if (isIPv6()) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, ip6.data(), text, sizeof text);
        // The brackets keep the port's colon apart from those of the address.
        snprintf(out, size_t(capacity), "[%s]:%d", text, int(port));
        return;
    }
    snprintf(out, size_t(capacity), "%d.%d.%d.%d:%d", octet(0), octet(1), octet(2), octet(3), int(port));
}

namespace {

uint64_t wordOf(const uint8_t* bytes)
{
    // The first byte ends up highest whatever the machine's byte order, and bytesOf undoes it from
    // the last byte back: 0,0,0,0,0,0,1,2 gives 0x102.
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = w << 8 | bytes[i];
    return w;
}

void bytesOf(uint64_t w, uint8_t* bytes)
{
    for (int i = 7; i >= 0; --i, w >>= 8) bytes[i] = uint8_t(w);
}

}  // namespace

void SharedHostAddr::store(const HostAddr& host)
{
    ip.store(host.ip, std::memory_order_relaxed);
    port.store(host.port, std::memory_order_relaxed);
    ip6High.store(wordOf(host.ip6.data()), std::memory_order_relaxed);
    ip6Low.store(wordOf(host.ip6.data() + 8), std::memory_order_relaxed);
}

HostAddr SharedHostAddr::load() const
{
    // name and value are not shared, so the loaded host has them at their defaults.
    HostAddr host(ip.load(std::memory_order_relaxed), port.load(std::memory_order_relaxed));
    bytesOf(ip6High.load(std::memory_order_relaxed), host.ip6.data());
    bytesOf(ip6Low.load(std::memory_order_relaxed), host.ip6.data() + 8);
    return host;
}

bool SharedHostAddr::sameAddress(const HostAddr& host) const
{
    return ip.load(std::memory_order_relaxed) == host.ip &&
           ip6High.load(std::memory_order_relaxed) == wordOf(host.ip6.data()) &&
           ip6Low.load(std::memory_order_relaxed) == wordOf(host.ip6.data() + 8);
}
