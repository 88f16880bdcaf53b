#pragma once
// Admin login cookies: which browser (by its address) holds which random id.

#include <array>
#include <cstdint>

#include "core/HostAddr.h"

struct Cookie {
    static constexpr int idSize = 64;

    Cookie() = default;
    Cookie(const char* cookieId, uint32_t hostIp);  // id cut to 63 characters
    Cookie(const char* cookieId, const HostAddr& host);  // an IPv4 or IPv6 browser

    void clear();
    bool isEmpty() const { return ip == 0 && ip6 == std::array<uint8_t, 16>{} && id[0] == 0; }
    // Same browser and an identical id (case matters).
    bool matches(const Cookie& other) const;

    uint32_t ip = 0;  // host byte order
    std::array<uint8_t, 16> ip6{};  // an IPv6 browser's address (HostAddr)
    char id[idSize] = {};
    uint32_t time = 0;  // when it was added
};

class CookieList {
public:
    static constexpr int maxCookies = 32;

    CookieList() { clear(); }

    void clear();
    bool contains(const Cookie& cookie) const;
    // Stores the cookie over the oldest slot, stamped with now; false when already held.
    bool add(const Cookie& cookie, uint32_t now);
    void remove(const Cookie& cookie);

    std::array<Cookie, maxCookies> list;
};
