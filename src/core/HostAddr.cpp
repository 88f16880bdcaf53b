#include "core/HostAddr.h"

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
    port = defaultPort;
    if (sscanf(text, "%03d.%03d.%03d.%03d", &o[0], &o[1], &o[2], &o[3]) == 4 && octetsInRange(o))
        ip = packOctets(o);
    else
        ip = 0;
}

bool HostAddr::matchesMask(const HostAddr& pattern) const
{
    if (pattern.ip == 0) return false;
    for (int i = 0; i < 4; ++i)
        if (pattern.octet(i) != 255 && pattern.octet(i) != octet(i)) return false;
    return true;
}

bool HostAddr::isLocalTraffic() const
{
    if (isLocalhost()) return true;
    if (octet(0) == 10) return true;
    if (octet(0) == 172 && octet(1) >= 16 && octet(1) <= 31) return true;
    return octet(0) == 192 && octet(1) == 168;
}

void HostAddr::ipText(char* out, int capacity) const
{
    if (!out || capacity <= 0) return;
    snprintf(out, size_t(capacity), "%d.%d.%d.%d", octet(0), octet(1), octet(2), octet(3));
}

void HostAddr::toText(char* out, int capacity) const
{
    if (!out || capacity <= 0) return;
    snprintf(out, size_t(capacity), "%d.%d.%d.%d:%d", octet(0), octet(1), octet(2), octet(3), int(port));
}
