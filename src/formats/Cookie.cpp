/*
 * Keeps login cookies in a fixed table of slots that is searched from end to end. Cleared slots
 * have time 0, so add, which overwrites the slot with the lowest time, uses them up before it
 * replaces a cookie with a later stamp.
 */
#include "formats/Cookie.h"

#include <cstring>

#include "core/Log.h"
#include "core/TextUtil.h"

Cookie::Cookie(const char* cookieId, uint32_t hostIp) : ip(hostIp)
{
    copyText(id, cookieId);
}

Cookie::Cookie(const char* cookieId, const HostAddr& host) : ip(host.ip), ip6(host.ip6)
{
    copyText(id, cookieId);
}

void Cookie::clear()
{
    ip = 0;
    ip6 = {};
    id[0] = 0;
    time = 0;
}

bool Cookie::matches(const Cookie& other) const
{
    return ip == other.ip && ip6 == other.ip6 && std::strcmp(id, other.id) == 0;
}

void CookieList::clear()
{
    for (Cookie& c : list) c.clear();
}

bool CookieList::contains(const Cookie& cookie) const
{
    // A cookie without an id or without an address is never held. Without this test a blank cookie
    // would match any cleared slot.
    if (!cookie.id[0] || (!cookie.ip && cookie.ip6 == std::array<uint8_t, 16>{})) return false;
    for (const Cookie& c : list)
        if (c.matches(cookie)) return true;
    return false;
}

bool CookieList::add(const Cookie& cookie, uint32_t now)
{
    // A cookie already held keeps its first time; adding it again does not make it newer.
    if (contains(cookie)) return false;

    int oldest = 0;
    // The <= picks the last of equal times: an empty table fills from slot 31 down.
    for (int i = 0; i < maxCookies; ++i)
        if (list[i].time <= list[oldest].time) oldest = i;

    // The id is a login secret, so only the slot and the address are logged.
    HostAddr browser(cookie.ip, 0);
    browser.ip6 = cookie.ip6;
    char address[HostAddr::textCapacity];
    browser.ipText(address, sizeof address);
    logDebugMessage("Added cookie: %d - %s", oldest, address);
    list[oldest] = cookie;
    list[oldest].time = now;
    return true;
}

void CookieList::remove(const Cookie& cookie)
{
    for (Cookie& c : list)
        if (c.matches(cookie)) c.clear();
}
