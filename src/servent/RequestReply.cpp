#include "servent/RequestReply.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/HostAddr.h"
#include "core/Stream.h"
#include "core/TextUtil.h"
#include "formats/HttpVocabulary.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "settings/NodeState.h"

void writeRefusal(Stream& out, const HTTPException& refusal)
{
    try {
        out.writeLine("%s", refusal.what());
        if (refusal.status == 401) out.writeLine("%s", basicRealmLine);
        out.writeLine("%s", "");
    } catch (const StreamException&) {
        // The client has gone; the slot is reset all the same.
    }
}

void refuseRequest(int32_t status)
{
    switch (status) {
    case 401:
        throw HTTPException(httpStatusUnauthorized, 401);
    case 403:
        throw HTTPException(httpStatusForbidden, 403);
    case 404:
        throw HTTPException(httpStatusNotFound, 404);
    case 503:
        throw HTTPException(httpStatusUnavailable, 503);
    default:
        throw HTTPException(httpStatusBadRequest, 400);
    }
}

void requireAllowed(const Servent& servent, uint32_t allowBit)
{
    if (!servent.permits(allowBit)) refuseRequest(401);
}

void formatBaseURL(const HostAddr& client, const HostAddr& local, const HostAddr& ownHost, char* out, size_t outSize)
{
    // A client over IPv6 reaches this node only by the address it came to;
    // the node's own address is the IPv4 one it gives its peers.
    HostAddr base = client.isLocalTraffic() || client.isIPv6() ? local : HostAddr(ownHost.ip, 0);
    base.port = ownHost.port;
    HostText text(base);
    std::snprintf(out, outSize, "http://%s", text.text);
}

void localBaseURL(const Servent& servent, char* out, size_t outSize)
{
    Socket* sock = servent.socket();
    if (!sock) throw StreamException("Not connected");
    formatBaseURL(servent.remoteHost(), sock->localAddress(), servent.node().state.ownHost(), out, outSize);
}

namespace {

// Headers whose values carry nothing secret and help to read the log; every
// other header is logged by its name alone, so a password or a token a client
// sends under some name of its own never reaches the log or the log page.
constexpr const char* shownHeaders[] = {
    "Host",          "User-Agent",      "Accept",          "Accept-Encoding", "Accept-Language",
    "Accept-Charset", "Connection",     "Content-Type",    "Content-Length",  "Transfer-Encoding",
    "Expect",        "Range",           "Cache-Control",   "Pragma",          "Upgrade",
    "TE",            "Keep-Alive",      "Icy-MetaData",    "Origin",          "Sec-Fetch-Site",
    "Sec-Fetch-Mode", "Sec-Fetch-Dest", "DNT",             "X-Forwarded-For", "X-Forwarded-Proto",
};
// Families of headers that encoders, players and peers send about a stream.
constexpr const char* shownPrefixes[] = {"icy-", "ice-", "x-audiocast-", "x-velmoray-"};

bool startsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, std::strlen(prefix)) == 0; }

bool isShownHeader(const char* name)
{
    if (findNoCase(name, "pass") || findNoCase(name, "auth") || findNoCase(name, "token")) return false;
    for (const char* shown : shownHeaders)
        if (strcasecmp(name, shown) == 0) return true;
    for (const char* prefix : shownPrefixes)
        if (startsWithNoCase(name, prefix)) return true;
    return false;
}

}  // namespace

void headerLineForLog(const char* line, char* out, size_t outSize)
{
    if (outSize == 0) return;
    const char* colon = std::strchr(line, ':');
    // Not a header at all (the rest of an over-long line, say): shown as it came.
    if (!colon) {
        std::snprintf(out, outSize, "%s", line);
        return;
    }
    size_t nameLength = size_t(colon - line);
    char name[firstLineCapacity];
    if (nameLength > sizeof name - 1) nameLength = sizeof name - 1;
    std::memcpy(name, line, nameLength);
    name[nameLength] = 0;
    const char* trimmed = trimBlanks(name);
    if (isShownHeader(trimmed))
        std::snprintf(out, outSize, "%s", line);
    else
        std::snprintf(out, outSize, "%s", trimmed);
}
