#include "node/RequestRouting.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "admin/AdminSession.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelTypes.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/TextUtil.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"
#include "servent/NodeContext.h"
#include "servent/RequestReply.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "stream/EncoderIntake.h"
#include "stream/StreamSession.h"
#include "stream/TitleUpdate.h"

namespace {

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool isPasswordLine(const char* line, const char* password) { return password[0] && std::strcmp(line, password) == 0; }

// The peer protocol is IPv4: its packets carry four-byte addresses, and no
// node ever learns or announces another kind. Peers, relaying nodes and push
// replies that come over IPv6 are refused.
void requireIPv4Peer(const Servent& servent)
{
    if (servent.remoteHost().isIPv6()) refuseRequest(403);
}

// Reads the rest of the request up to its empty line, logging each line.
void logRemainingLines(HttpStream& request, const char* label)
{
    char shown[firstLineCapacity];
    while (request.readHeader()) {
        headerLineForLog(request.line, shown, sizeof shown);
        logDebugMessage("%s: %s", label, shown);
    }
}

// ---- GET routes ------------------------------------------------------------------
// path is the request path; rest is what follows the route's prefix.

using RouteHandler = void (*)(Servent& servent, HttpStream& request, const char* path, const char* rest);

// An HTTP/1.1 client reads an answer without a length up to the close, and
// cannot tell it from one cut short: its answers say their length.
bool speaksHttp11(const HttpStream& request) { return findNoCase(request.line, " HTTP/1.1") != nullptr; }

void serveAdmin(Servent& servent, HttpStream& request, const char*, const char* rest)
{
    logDebugMessage("Admin client");
    AdminSession(servent).serve(rest, speaksHttp11(request));
}

// The metrics sit behind the admin pages' login, as a command of theirs.
void serveMetrics(Servent& servent, HttpStream& request, const char*, const char*)
{
    logDebugMessage("Metrics client");
    AdminSession(servent).serve("cmd=metrics", speaksHttp11(request));
}

void serveRootPage(Servent& servent, HttpStream& request, const char*, const char*)
{
    logNetworkMessage("HTML client");
    AdminSession(servent).serve("", speaksHttp11(request));
}

void serveTitleUpdate(Servent& servent, HttpStream& request, const char* path, const char*)
{
    TitleUpdate update;
    // A wrong or missing password changes nothing and gets no answer.
    if (!parseTitleUpdate(path, servent.node().settings.password.get().text(), update)) return;
    // The rest of the request is read before answering: closing on unread
    // bytes would reset the connection and lose the answer.
    while (request.readHeader()) {
    }
    applyTitleUpdate(servent.node().channels, update, servent.remoteHost());
    // An encoder that hears nothing sends the update again at once.
    answerShoutcastUpdate(request);
}

// The Icecast form: the broadcast password comes as Basic credentials, and a
// client without them is asked for them.
void serveMetadataUpdate(Servent& servent, HttpStream& request, const char* path, const char*)
{
    NodeContext& node = servent.node();
    TitleUpdate update;
    const bool parsed = parseMetadataUpdate(path, update);
    if (!readBroadcastCredentials(request, node.settings.password.get().text())) refuseRequest(401);
    if (!parsed) refuseRequest(400);
    applyTitleUpdate(node.channels, update, servent.remoteHost());
    answerIcecastUpdate(request);
}

// Channel requests: rest is the channel's identifier or name, with options.
void servePlaylist(Servent& servent, HttpStream&, const char*, const char* rest)
{
    requireAllowed(servent, NodeSettings::allowData);
    char text[firstLineCapacity];
    copyText(text, sizeof text, rest);
    Channel* channel = getChannelForRequest(servent, text);
    ChannelInfo info = channel->infoCopy();
    sendPlaylist(servent, &info, 1, false);
}

// The servent becomes the stream of one channel to one client.
void serveChannel(Servent& servent, const char* rest, bool isPlayer)
{
    requireAllowed(servent, NodeSettings::allowData);
    if (isPlayer && !previewAllowed(servent)) refuseRequest(503);
    char text[firstLineCapacity];
    copyText(text, sizeof text, rest);
    StreamAdmission admission;  // held while the stream runs
    Channel* channel = getChannelForRequest(servent, text, &admission);
    logDebugMessage("Channel client: OK");
    servent.type = Servent::typeStream;
    servent.setChannelId(channel->infoId());
    channel->prefetch = requestPrefetch;
    channel->wakeRelays();
    StreamSession session(servent, channel);
    session.admission = &admission;  // the stream loop takes it on, when it serves the rest
    session.run(false, isPlayer);
}

void serveStream(Servent& servent, HttpStream&, const char*, const char* rest) { serveChannel(servent, rest, true); }

void serveRelay(Servent& servent, HttpStream&, const char*, const char* rest)
{
    requireIPv4Peer(servent);
    serveChannel(servent, rest, false);
}

// Browsers ask every site for its icon; this node has none. Answered "not
// found" without the error line an unknown path gets, once per page visit.
void serveNoIcon(Servent&, HttpStream& request, const char*, const char*)
{
    while (request.readHeader()) {
    }
    request.writeLine("%s", httpStatusNotFound);
    request.writeLine("%s", "");
}

// RTSP over a GET path gets no answer at all.
void ignoreRequest(Servent&, HttpStream&, const char*, const char*) {}

// The mount an encoder published to plays its channel, as "/stream/<id>" does.
bool serveMount(Servent& servent, const char* path)
{
    Channel* channel = broadcastForMount(servent.node().channels, path);
    if (!channel) return false;
    UniqueId::Text id(channel->infoId());
    serveChannel(servent, id.text, true);
    return true;
}

// A mount nobody publishes is not found, as players and monitoring expect
// of a streaming server; any other unknown path is a bad request.
void serveUnknownPath(Servent& servent, HttpStream& request, const char* path, const char*)
{
    logRemainingLines(request, "GET");
    refuseRequest(looksLikeMount(servent.node().channels, path) ? 404 : 400);
}

struct GetRoute {
    const char* path;
    bool exact;          // the whole path, not a prefix
    uint32_t allowBit;   // tested before the handler runs; 0: the handler decides
    RouteHandler handle;
};

constexpr GetRoute getRoutes[] = {
    {"/admin?", false, NodeSettings::allowHTML, serveAdmin},
    {"/admin/?", false, NodeSettings::allowHTML, serveAdmin},
    {"/admin.cgi", false, NodeSettings::allowBroadcast, serveTitleUpdate},
    {"/admin/metadata?", false, NodeSettings::allowBroadcast, serveMetadataUpdate},
    {"/pls/", false, 0, servePlaylist},
    {"/stream/", false, 0, serveStream},
    {"/channel/", false, 0, serveRelay},
    {"/rtsp/", false, 0, ignoreRequest},
    {"/metrics", true, NodeSettings::allowHTML, serveMetrics},
    {"/favicon.ico", true, NodeSettings::allowHTML, serveNoIcon},
    {"/", true, NodeSettings::allowHTML, serveRootPage},
};

void routeGet(Servent& servent, HttpStream& request)
{
    // The path: the request line without "GET ", up to its protocol part.
    char path[firstLineCapacity];
    const char* start = request.line + 4;
    const char* protocol = findNoCase(start, " HTTP/1.");
    copyCut(path, sizeof path, start, protocol ? size_t(protocol - start) : std::strlen(start));

    for (const GetRoute& route : getRoutes) {
        bool match = route.exact ? std::strcmp(path, route.path) == 0 : startsWith(path, route.path);
        if (!match) continue;
        if (route.allowBit) requireAllowed(servent, route.allowBit);
        route.handle(servent, request, path, path + std::strlen(route.path));
        return;
    }
    if (serveMount(servent, path)) return;
    serveUnknownPath(servent, request, path, path);
}

// ---- Other first lines -------------------------------------------------------------

// Hands the connection to the channel whose relay waits for this push; the
// relay thread goes on on it, so the slot lets go of it without closing it.
void acceptPushConnection(Servent& servent, int32_t index)
{
    Channel* ch = servent.node().channels.channelAwaitingPush(uint32_t(index));
    if (!ch) {
        logNetworkMessage("GIV %d, no channels waiting", int(index));
        refuseRequest(404);
    }
    logNetworkMessage("GIV %d to channel %d", int(index), ch->index.load());
    std::unique_ptr<Socket> connection = servent.releaseSocket();
    // The relay reads the stream's answer with its own time-outs.
    if (connection) connection->setReadDeadline(0);
    if (!ch->storePushSocket(connection)) {
        // Another GIV for the same wait came first.
        servent.setSocket(std::move(connection));
        refuseRequest(404);
    }
}

void servePushReply(Servent& servent, HttpStream& request)
{
    requireAllowed(servent, NodeSettings::allowData);
    requireIPv4Peer(servent);
    const char* text = std::strlen(request.line) >= 4 ? request.line + 4 : "";
    if (!std::strchr(text, ':')) refuseRequest(400);
    acceptPushConnection(servent, textToInt(text));
}

void serveGnutellaPeer(Servent& servent)
{
    requireAllowed(servent, NodeSettings::allowServent);
    requireIPv4Peer(servent);
    NodeContext& node = servent.node();
    if (!node.settings.gnutellaMode) refuseRequest(503);
    int32_t maxIncoming = node.settings.maxIncoming;
    if (maxIncoming != 0 && node.servents.countConnected(Servent::typeIn) >= maxIncoming) refuseRequest(503);
    logDebugMessage("GNUTELLA client");
    node.peers().runIncoming(servent);
}

void serveSourceEncoder(Servent& servent, HttpStream& request, bool isHTTP)
{
    requireAllowed(servent, NodeSettings::allowBroadcast);
    SourceLine source;
    parseSourceLine(request.line, source);
    if (source.iceStyle)
        logDebugMessage("ICE 1.0 client to %s", source.mount);
    else
        logDebugMessage("ICY client to %s", source.mount);
    // The new channel takes the connection over from here.
    EncoderIntake(servent).accept(SourceType::ICECAST, isHTTP, source.iceStyle ? "" : source.password, source.mount);
}

// "POST /admin/settings": the settings interface for scripts, behind the
// admin pages' login. Arguments of the address (pass=) count as for a GET.
void serveSettingsChange(Servent& servent, HttpStream& request, bool isHTTP)
{
    requireAllowed(servent, NodeSettings::allowHTML);
    constexpr const char* route = "POST /admin/settings";
    const char* after = request.line + std::strlen(route);
    if (!isHTTP || (*after != ' ' && *after != '?')) refuseRequest(400);
    char query[firstLineCapacity] = "cmd=settings";
    if (*after == '?') {
        const char* args = after + 1;
        const char* protocol = findNoCase(args, " HTTP/1.");
        const size_t used = std::strlen(query);
        query[used] = '&';
        copyCut(query + used + 1, sizeof query - used - 1, args, protocol ? size_t(protocol - args) : std::strlen(args));
    }
    logDebugMessage("Settings client");
    AdminSession(servent).serve(query, speaksHttp11(request), true);
}

// "PUT /mount HTTP/1.1", as current Icecast source clients publish.
void servePutSource(Servent& servent, HttpStream& request, bool isHTTP)
{
    requireAllowed(servent, NodeSettings::allowBroadcast);
    if (!isHTTP) refuseRequest(400);
    char mount[SourceLine::capacity];
    const char* start = request.line + 4;
    copyCut(mount, sizeof mount, start, std::strcspn(start, " ?"));
    logDebugMessage("PUT client to %s", mount);
    // The new channel takes the connection over from here.
    EncoderIntake(servent).acceptPut(mount);
}

void serveShoutcastEncoder(Servent& servent, HttpStream& request, bool isHTTP)
{
    requireAllowed(servent, NodeSettings::allowBroadcast);
    request.writeLine("OK2");
    request.writeLine("icy-caps:11");
    request.writeLine("%s", "");
    logDebugMessage("ShoutCast client");
    EncoderIntake(servent).accept(SourceType::SHOUTCAST, isHTTP, servent.node().settings.password.get().text(), "");
}

void readAndDispatch(Servent& servent, Socket* sock)
{
    char line[firstLineCapacity];
    sock->readLine(line, sizeof line);

    char shown[firstLineCapacity];
    firstLineForLog(line, servent.node().settings.password.get().text(), shown, sizeof shown);
    HostText from(servent.remoteHost());
    // An HTTP request is kept whole but for its password arguments; any other
    // first line (a password line, say) only as the log may show it.
    const bool isHTTP = findNoCase(line, httpProtocolPrefix) && !findNoCase(line, rtspProtocolPrefix);
    servent.request.noteFirstLine(isHTTP ? line : shown, isHTTP);

    if (findNoCase(line, rtspProtocolPrefix)) {
        logDebugMessage("RTSP from %s '%s'", from.text, shown);
        refuseRequest(400);
    }

    HttpStream request(sock);
    copyText(request.line, sizeof request.line, line);
    if (isHTTP) {
        logDebugMessage("HTTP from %s '%s'", from.text, shown);
        dispatchFirstLine(servent, request, true);
    } else {
        logDebugMessage("Connect from %s '%s'", from.text, shown);
        dispatchFirstLine(servent, request, false);
    }
}

}  // namespace

// ---- The incoming handshake ----------------------------------------------------------

void classifyIncoming(Servent& servent)
{
    Socket* sock = servent.socket();
    if (!sock) throw StreamException("Not connected");
    sock->timeout = Servent::connectTimeout;
    servent.setStatus(Servent::statusHandshake);
    // The first line and headers together get one deadline, so a client
    // sending a byte now and then cannot hold the slot; the header reader lifts
    // it. Cut by the deadline, the client gets a 408; a silent one is still
    // dropped unanswered at the socket's own time-out.
    sock->setReadDeadline(servent.node().settings.requestDeadline);
    try {
        readAndDispatch(servent, sock);
    } catch (const TimeoutException&) {
        if (sock->readDeadlinePassed()) throw HTTPException(httpStatusRequestTimeout, 408);
        throw;
    }
}

void dispatchFirstLine(Servent& servent, HttpStream& request, bool isHTTP)
{
    if (request.lineStartsWith("GET /")) {
        routeGet(servent, request);
    } else if (request.lineStartsWith("GIV")) {
        servePushReply(servent, request);
    } else if (request.lineStartsWith("VELMORAY CONNECT")) {
        requireAllowed(servent, NodeSettings::allowServent);
        requireIPv4Peer(servent);
        logDebugMessage("VELMORAY client");
        servent.node().peers().runIncoming(servent);
    } else if (request.lineStartsWith("GNUTELLA CONNECT")) {
        serveGnutellaPeer(servent);
    } else if (request.lineStartsWith("SOURCE")) {
        serveSourceEncoder(servent, request, isHTTP);
    } else if (request.lineStartsWith("PUT /")) {
        servePutSource(servent, request, isHTTP);
    } else if (isPasswordLine(request.line, servent.node().settings.password.get().text())) {
        serveShoutcastEncoder(servent, request, isHTTP);
    } else if (request.lineStartsWith("POST /admin/settings")) {
        serveSettingsChange(servent, request, isHTTP);
    } else if (request.lineStartsWith("POST")) {
        logRemainingLines(request, "POST");
        refuseRequest(400);
    } else {
        refuseRequest(400);
    }
}

// ---- What the log may show ---------------------------------------------------------------

void firstLineForLog(const char* line, const char* password, char* out, size_t outSize)
{
    if (isPasswordLine(line, password)) {
        copyText(out, outSize, "");
        return;
    }
    if (startsWith(line, "SOURCE") && !std::strstr(line, "ICE/1.0")) {
        SourceLine source;
        parseSourceLine(line, source);
        if (source.mount[0])
            std::snprintf(out, outSize, "SOURCE %s", source.mount);
        else
            copyText(out, outSize, "SOURCE");
        return;
    }
    const char* query = std::strchr(line, '?');
    copyCut(out, outSize, line, query ? size_t(query - line) : std::strlen(line));
}

