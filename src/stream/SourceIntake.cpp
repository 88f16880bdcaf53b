// A broadcasting encoder that connected in: its headers become the channel's
// description, its password is checked, and a new broadcast channel takes the
// connection over.

#include <cstring>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/SourceHeader.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "settings/ServentManager.h"
#include "servent/IncomingHandshake.h"
#include "servent/Servent.h"

namespace {

// Compares every byte whatever the first difference, so the time taken does
// not tell how much of a guess was right.
bool samePassword(const char* given, const char* expected)
{
    size_t a = std::strlen(given);
    size_t b = std::strlen(expected);
    unsigned diff = a == b ? 0u : 1u;
    for (size_t i = 0; i < b; ++i) diff |= unsigned(uint8_t(expected[i]) ^ uint8_t(i < a ? given[i] : 0));
    return diff == 0;
}

// An encoder header line as the log may show it: passwords by their name alone.
void encoderLineForLog(const char* line, char* out, size_t outSize)
{
    if (findNoCase(line, "ice-password")) {
        const char* colon = std::strchr(line, ':');
        size_t length = colon ? size_t(colon - line) : std::strlen(line);
        if (length > outSize - 1) length = outSize - 1;
        std::memcpy(out, line, length);
        out[length] = 0;
        return;
    }
    headerLineForLog(line, out, outSize);
}

}  // namespace

void Servent::acceptEncoder(SourceType sourceType, bool isHTTP)
{
    // A node always has its channel manager; a bare test node has nowhere to put a channel.
    if (!hasChannelManager()) refuseRequest(503);
    Socket* connection = socket();
    if (!connection) throw StreamException("Not connected");

    ChannelInfo info;
    if (sourceType == SourceType::SHOUTCAST) info.contentType = ContentType::MP3;

    HttpStream http(connection);
    char shown[HttpStream::lineSize];
    while (http.readHeader()) {
        encoderLineForLog(http.line, shown, sizeof shown);
        logDebugMessage("ICY %s", shown);
        readSourceHeader(http, info, encoderPassword, sizeof encoderPassword);
    }

    // Without a password of its own the node takes no broadcasts at all.
    const char* password = servMgr().password;
    if (!password[0] || !samePassword(encoderPassword, password)) refuseRequest(401);

    // The same node, name, mount and bitrate always give the same channel.
    ChannelManager& cm = chanMgr();
    HostAddr own = servMgr().ownHost();
    info.id = cm.broadcastID;
    info.id.mixIn(&own, info.name.text(), encoderMount, info.bitrate);

    logDebugMessage("Incoming source: %s : %s", info.name.text(), getTypeName(info.contentType));

    if (isHTTP)
        http.writeText("%s\n\n", httpStatusOk);
    else
        http.writeLine("OK");

    // An encoder reconnecting replaces its old channel, which ends on its own.
    if (Channel* old = cm.channelById(info.id)) old->stopThread();

    info.comment = cm.broadcastMsg;
    Channel* channel = cm.newChannel(info, encoderMount);
    if (!channel) refuseRequest(503);
    if (!channel->startFromEncoder(releaseSocket(), sourceType))
        logErrorMessage("Unable to start channel for %s", info.name.text());
}
