#include "formats/Cookie.h"

#include <cstring>

#include "core/Log.h"
#include "core/TextUtil.h"

Cookie::Cookie(const char* cookieId, uint32_t hostIp) : ip(hostIp)
{
    copyText(id, cookieId);
}

void Cookie::clear()
{
    ip = 0;
    id[0] = 0;
    time = 0;
}

bool Cookie::matches(const Cookie& other) const { return ip == other.ip && std::strcmp(id, other.id) == 0; }

void CookieList::clear()
{
    for (Cookie& c : list) c.clear();
}

bool CookieList::contains(const Cookie& cookie) const
{
    if (!cookie.id[0] || !cookie.ip) return false;
    for (const Cookie& c : list)
        if (c.matches(cookie)) return true;
    return false;
}

bool CookieList::add(const Cookie& cookie, uint32_t now)
{
    if (contains(cookie)) return false;

    int oldest = 0;
    for (int i = 0; i < maxCookies; ++i)
        if (list[i].time <= list[oldest].time) oldest = i;

    // The id is a login secret, so only the slot and the address are logged.
    logDebugMessage("Added cookie: %d - %d.%d.%d.%d", oldest, int(cookie.ip >> 24 & 0xFF),
                    int(cookie.ip >> 16 & 0xFF), int(cookie.ip >> 8 & 0xFF), int(cookie.ip & 0xFF));
    list[oldest] = cookie;
    list[oldest].time = now;
    return true;
}

void CookieList::remove(const Cookie& cookie)
{
    for (Cookie& c : list)
        if (c.matches(cookie)) c.clear();
}
