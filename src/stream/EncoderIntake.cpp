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
#include "servent/NodeContext.h"
#include "servent/RequestReply.h"
#include "servent/Servent.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "stream/EncoderIntake.h"

namespace {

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

bool isMediaTypeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$&^_.+-", c) != nullptr;
}

}  // namespace

bool isBroadcastPassword(const char* given, const char* password)
{
    if (!password[0]) return false;
    // Every byte is compared whatever the first difference.
    size_t a = std::strlen(given);
    size_t b = std::strlen(password);
    unsigned diff = a == b ? 0u : 1u;
    for (size_t i = 0; i < b; ++i) diff |= unsigned(uint8_t(password[i]) ^ uint8_t(i < a ? given[i] : 0));
    return diff == 0;
}

void declaredMediaType(const char* value, char* out, size_t outSize)
{
    if (outSize == 0) return;
    out[0] = 0;
    size_t length = 0;
    int slashes = 0;
    for (const char* p = value; *p && *p != ';' && *p != ' ' && *p != '\t'; ++p, ++length) {
        if (*p == '/') {
            ++slashes;
        } else if (!isMediaTypeChar(*p)) {
            return;
        }
    }
    // "type/subtype": one slash with a name on each side.
    if (slashes != 1 || length + 1 > outSize || value[0] == '/' || value[length - 1] == '/') return;
    std::memcpy(out, value, length);
    out[length] = 0;
}

void parseSourceLine(const char* line, SourceLine& out)
{
    char text[firstLineCapacity];
    copyText(text, sizeof text, line);
    size_t length = std::strlen(text);
    out = SourceLine{};

    if (char* ice = std::strstr(text, "ICE/1.0")) {
        *ice = 0;
        out.iceStyle = true;
        copyText(out.mount, sizeof out.mount, std::strlen(text) > 7 ? text + 7 : "");
        return;
    }

    // "SOURCE /mount HTTP/1.x", as current source clients send it: the mount is
    // the request path and the password comes with the Authorization header.
    if (const char* protocol = findNoCase(text, " HTTP/1.")) {
        text[protocol - text] = 0;
        copyText(out.mount, sizeof out.mount, std::strlen(text) > 7 ? text + 7 : "");
        return;
    }

    // "SOURCE password /mount": the last slash starts the mount and the
    // character before it ends the password.
    char* slash = nullptr;
    for (size_t i = length; i-- > 0;) {
        if (text[i] == '/') {
            slash = text + i;
            break;
        }
    }
    if (slash) {
        copyText(out.mount, sizeof out.mount, slash);
        if (slash > text) slash[-1] = 0;
    }
    copyText(out.password, sizeof out.password, std::strlen(text) > 7 ? text + 7 : "");
}

void EncoderIntake::accept(SourceType sourceType, bool isHTTP, const char* linePassword, const char* mount)
{
    intake(sourceType, isHTTP ? Answer::statusLine : Answer::okLine, linePassword, mount);
}

void EncoderIntake::acceptPut(const char* mount) { intake(SourceType::ICECAST, Answer::put, "", mount); }

void EncoderIntake::intake(SourceType sourceType, Answer answer, const char* linePassword, const char* mount)
{
    NodeContext& node = slot.node();
    Socket* connection = slot.socket();
    if (!connection) throw StreamException("Not connected");
    char encoderPassword[SourceLine::capacity];
    copyText(encoderPassword, sizeof encoderPassword, linePassword ? linePassword : "");
    const char* encoderMount = mount ? mount : "";

    ChannelInfo info;
    if (sourceType == SourceType::SHOUTCAST) info.contentType = ContentType::MP3;

    HttpStream http(connection);
    char shown[HttpStream::lineSize];
    char mediaType[64] = {};
    bool expectsContinue = false;
    while (http.readHeader()) {
        encoderLineForLog(http.line, shown, sizeof shown);
        logDebugMessage("ICY %s", shown);
        readSourceHeader(http, info, encoderPassword, sizeof encoderPassword);
        if (!http.headerValue()) continue;
        if (http.lineHasHeader("content-type"))
            declaredMediaType(http.headerValue(), mediaType, sizeof mediaType);
        else if (http.lineHasHeader("expect") && findNoCase(http.headerValue(), "100-continue"))
            expectsContinue = true;
    }

    if (!isBroadcastPassword(encoderPassword, node.settings.password.get().text())) refuseRequest(401);

    // The same node, name, mount and bitrate always give the same channel.
    ChannelManager& cm = node.channels;
    HostAddr own = node.state.ownHost();
    info.id = cm.broadcastID;
    info.id.mixIn(&own, info.name.text(), encoderMount, info.bitrate);

    logDebugMessage("Incoming source: %s : %s", info.name.text(), getTypeName(info.contentType));

    // An encoder reconnecting replaces its old channel, which ends on its own.
    if (Channel* old = cm.channelById(info.id)) old->stopThread();

    // The slot is taken before the encoder is answered: encoders send their
    // first title the moment they are, and it must find the channel.
    info.comment = cm.broadcastMsg.get();
    Channel* channel = cm.newChannel(info, encoderMount);
    if (channel) {
        channel->sourceType = sourceType;
        // For a type no reader here knows, and for Ogg, which browsers play only
        // under its current names: the others have their own fixed answer.
        if (info.contentType == ContentType::UNKNOWN || info.contentType == ContentType::OGG)
            channel->setSourceMime(mediaType);
    }

    try {
        switch (answer) {
        case Answer::okLine:
            http.writeLine("OK");
            break;
        case Answer::statusLine:
            http.writeText("%s\n\n", httpStatusOk);
            break;
        case Answer::put:
            if (expectsContinue) http.writeText("HTTP/1.1 100 Continue\r\n\r\n");
            http.writeText("%s\r\n\r\n", httpStatusOk);
            break;
        }
    } catch (...) {
        // The encoder is gone: its slot goes back unused.
        if (channel) channel->reset();
        throw;
    }
    if (!channel) refuseRequest(503);
    if (!channel->startFromEncoder(slot.releaseSocket(), sourceType))
        logErrorMessage("Unable to start channel for %s", info.name.text());
}
