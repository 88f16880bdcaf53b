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

void formatBaseURL(const HostAddr& client, uint32_t localIp, const HostAddr& ownHost, char* out, size_t outSize)
{
    HostAddr base(client.isLocalTraffic() ? localIp : ownHost.ip, ownHost.port);
    HostText text(base);
    std::snprintf(out, outSize, "http://%s", text.text);
}

void localBaseURL(const Servent& servent, char* out, size_t outSize)
{
    Socket* sock = servent.socket();
    if (!sock) throw StreamException("Not connected");
    formatBaseURL(servent.remoteHost(), sock->localAddress().ip, servent.node().state.ownHost(), out, outSize);
}

void headerLineForLog(const char* line, char* out, size_t outSize)
{
    if (outSize == 0) return;
    const char* colon = std::strchr(line, ':');
    size_t nameLength = colon ? size_t(colon - line) : std::strlen(line);
    char name[firstLineCapacity];
    if (nameLength > sizeof name - 1) nameLength = sizeof name - 1;
    std::memcpy(name, line, nameLength);
    name[nameLength] = 0;
    // Credentials and login cookies never reach the log.
    const char* trimmed = trimBlanks(name);
    if (findNoCase(trimmed, "Authorization") || strcasecmp(trimmed, "Cookie") == 0) {
        std::snprintf(out, outSize, "%s", trimmed);
        return;
    }
    std::snprintf(out, outSize, "%s", line);
}
