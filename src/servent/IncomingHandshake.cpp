/*
 * Reads the first line of an accepted connection, decides from it what the client wants and hands
 * the servent to the code that serves it. classifyIncoming reads and logs the line,
 * dispatchFirstLine picks a handler by its opening words, and GET requests go on through a route
 * table. A refusal is an exception thrown by refuseRequest, so whatever follows a permission check
 * runs only when the check passed; writeRefusal turns such an exception into the reply. The
 * parsers cut up local copies and leave the caller's line as it was.
 */
#include "servent/IncomingHandshake.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelTypes.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"
#include "settings/ServentManager.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "servent/Servents.h"
#include "stream/StreamDelivery.h"

namespace {

void copyCut(char* out, size_t outSize, const char* from, size_t length)
{
    // With a size of 0, outSize - 1 would wrap to a huge limit and the terminator would have no
    // room. Otherwise long input is cut: size 4 and length 10 store 3 characters and the NUL.
    if (outSize == 0) return;
    if (length > outSize - 1) length = outSize - 1;
    std::memcpy(out, from, length);
    out[length] = 0;
}

void copyText(char* out, size_t outSize, const char* from) { copyCut(out, outSize, from, std::strlen(from)); }

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The value after the first occurrence of name, inside text itself.
char* findQueryValue(char* text, const char* name)
{
    // The offset turns the const result into a writable pointer into the caller's buffer.
    const char* value = getQueryArg(text, name);
    return value ? text + (value - text) : nullptr;
}

// An unset password must match no line, or an empty first line would be taken for an encoder's
// login.
bool isPasswordLine(const char* line, const char* password) { return password[0] && std::strcmp(line, password) == 0; }

// Reads the rest of the request up to its empty line, logging each line.
void logRemainingLines(HttpStream& request, const char* label)
{
    char shown[firstLineCapacity];
    // Each read replaces request.line, so anything needed from the request line must be copied
    // before this runs.
    while (request.readHeader()) {
        headerLineForLog(request.line, shown, sizeof shown);
        logDebugMessage("%s: %s", label, shown);
    }
}

// ---- GET routes ------------------------------------------------------------------
// path is the request path; rest is what follows the route's prefix.

using RouteHandler = void (*)(Servent& servent, HttpStream& request, const char* path, const char* rest);

void serveAdmin(Servent& servent, HttpStream&, const char*, const char* rest)
{
    logDebugMessage("Admin client");
    servent.handleAdminRequest(rest);
}

void serveRootPage(Servent& servent, HttpStream&, const char*, const char*)
{
    logNetworkMessage("HTML client");
    servent.handleAdminRequest("");
}

// Sets the track of every MP3 channel this node broadcasts (of that mount,
// when one is named) and publishes the new description.
void applyTitleUpdate(const TitleUpdate& update)
{
    if (!hasChannelManager()) return;
    ChannelManager& cm = chanMgr();
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        Channel& ch = cm.channel(i);
        if (!ch.isInUse() || ch.getStatus() != ChannelStatus::BROADCAST || ch.info.contentType != ContentType::MP3)
            continue;
        // Without a mount in the request, every MP3 broadcast in use gets the title; with one, the
        // name must match exactly, case included.
        if (update.hasMount && std::strcmp(ch.mount.text(), update.mount) != 0) continue;
        ch.info.track.title.set(update.song, StringKind::Url);
        // When the request has no URL the contact set earlier stays.
        if (update.hasUrl) ch.info.track.contact.set(update.url, StringKind::Url);
        logChannelMessage("Ch.%d Shoutcast update: %s", ch.index.load(), update.song);
        ch.refreshInfo();
    }
}

void serveTitleUpdate(Servent&, HttpStream&, const char* path, const char*)
{
    TitleUpdate update;
    // A wrong or missing password changes nothing and gets no answer.
    if (!parseTitleUpdate(path, servMgr().password, update)) return;
    applyTitleUpdate(update);
}

// Channel requests: rest is the channel's identifier or name, with options.
void servePlaylist(Servent& servent, HttpStream&, const char*, const char* rest)
{
    // The route table has 0 as allow bit for this route, so this is its only permission check.
    requireAllowed(servent, ServentManager::allowData);
    char text[firstLineCapacity];
    copyText(text, sizeof text, rest);
    Channel* channel = getChannelForRequest(servent, text);
    ChannelInfo info = channel->info;
    sendPlaylist(servent, &info, 1, false);
}

// The servent becomes the stream of one channel to one client.
void serveChannel(Servent& servent, const char* rest, bool isPlayer)
{
    requireAllowed(servent, ServentManager::allowData);
    // Only /stream/ passes isPlayer as true; a /channel/ request skips the preview test.
    if (isPlayer && !previewAllowed(servent)) refuseRequest(503);
    char text[firstLineCapacity];
    copyText(text, sizeof text, rest);
    Channel* channel = getChannelForRequest(servent, text);
    logDebugMessage("Channel client: OK");
    // The servent is changed only after the checks and the channel lookup, and before the stream
    // call that works on it.
    servent.type = Servent::typeStream;
    servent.channelId = channel->info.id;
    channel->prefetch = requestPrefetch;
    servent.runChannelStream(false, isPlayer);
}

void serveStream(Servent& servent, HttpStream&, const char*, const char* rest) { serveChannel(servent, rest, true); }

void serveRelay(Servent& servent, HttpStream&, const char*, const char* rest) { serveChannel(servent, rest, false); }

// RTSP over a GET path gets no answer at all.
void ignoreRequest(Servent&, HttpStream&, const char*, const char*) {}

void serveUnknownPath(Servent&, HttpStream& request, const char*, const char*)
{
    logRemainingLines(request, "GET");
    refuseRequest(400);
}

// One row of the GET table. Rows are tried from the top and the first match wins.
struct GetRoute {
    const char* path;
    bool exact;          // the whole path, not a prefix
    uint32_t allowBit;   // tested before the handler runs; 0: the handler decides
    RouteHandler handle;
};

// The root entry has to be exact: as a prefix, "/" would match every path that got this far, and
// unknown paths would get the HTML page instead of a 400. "/admin" with nothing after it matches
// no row.
constexpr GetRoute getRoutes[] = {
    {"/admin?", false, ServentManager::allowHTML, serveAdmin},
    {"/admin/?", false, ServentManager::allowHTML, serveAdmin},
    {"/admin.cgi", false, ServentManager::allowBroadcast, serveTitleUpdate},
    {"/pls/", false, 0, servePlaylist},
    {"/stream/", false, 0, serveStream},
    {"/channel/", false, 0, serveRelay},
    {"/rtsp/", false, 0, ignoreRequest},
    {"/", true, ServentManager::allowHTML, serveRootPage},
};

void routeGet(Servent& servent, HttpStream& request)
{
    // The path: the request line without "GET ", up to its protocol part.
    char path[firstLineCapacity];
    // The caller has already matched "GET /", so skipping 4 characters stays inside the line. "GET
    // /pls/abc HTTP/1.0" gives the path "/pls/abc" and, for the "/pls/" row, the rest "abc".
    const char* start = request.line + 4;
    const char* protocol = findNoCase(start, " HTTP/1.");
    copyCut(path, sizeof path, start, protocol ? size_t(protocol - start) : std::strlen(start));

    for (const GetRoute& route : getRoutes) {
        bool match = route.exact ? std::strcmp(path, route.path) == 0 : startsWith(path, route.path);
        if (!match) continue;
        if (route.allowBit) requireAllowed(servent, route.allowBit);
        // Both pointers refer to this function's path buffer, so a handler may use them only until
        // it returns.
        route.handle(servent, request, path, path + std::strlen(route.path));
        return;
    }
    serveUnknownPath(servent, request, path, path);
}

// ---- Other first lines -------------------------------------------------------------

// Stands in for handing the connection to the channel that waits for this push;
// no channel waits for pushes until the relay code exists, so it is refused.
void acceptPushConnection(Servent&, int32_t) { refuseRequest(503); }

void servePushReply(Servent& servent, HttpStream& request)
{
    requireAllowed(servent, ServentManager::allowData);
    // The dispatcher matched only the three letters "GIV". A bare "GIV" has length 3, and adding 4
    // would step past its terminator; it becomes empty text, which has no colon and is refused
    // with 400.
    const char* text = std::strlen(request.line) >= 4 ? request.line + 4 : "";
    if (!std::strchr(text, ':')) refuseRequest(400);
    acceptPushConnection(servent, textToInt(text));
}

void serveGnutellaPeer(Servent& servent)
{
    requireAllowed(servent, ServentManager::allowServent);
    if (!servMgr().gnutellaMode) refuseRequest(503);
    int32_t maxIncoming = servMgr().maxIncoming;
    // A maxIncoming of 0 means no limit. With a limit of 10, a peer is refused once 10 are
    // counted.
    if (maxIncoming != 0 && servents().countConnected(Servent::typeIn) >= maxIncoming) refuseRequest(503);
    logDebugMessage("GNUTELLA client");
    servent.runIncomingPeer();
}

void serveSourceEncoder(Servent& servent, HttpStream& request, bool isHTTP)
{
    requireAllowed(servent, ServentManager::allowBroadcast);
    SourceLine source;
    parseSourceLine(request.line, source);
    // The ICE form carries no password on its line, so encoderPassword is left alone. For "SOURCE
    // /mount HTTP/1.x" the parsed password is empty, and the copy below clears the field.
    if (source.iceStyle) {
        logDebugMessage("ICE 1.0 client to %s", source.mount);
    } else {
        copyText(servent.encoderPassword, sizeof servent.encoderPassword, source.password);
        logDebugMessage("ICY client to %s", source.mount);
    }
    copyText(servent.encoderMount, sizeof servent.encoderMount, source.mount);
    // The new channel takes the connection over from here.
    servent.acceptEncoder(SourceType::ICECAST, isHTTP);
}

void serveShoutcastEncoder(Servent& servent, HttpStream& request, bool isHTTP)
{
    requireAllowed(servent, ServentManager::allowBroadcast);
    // The first line was the password itself and has already been compared with this setting, so
    // the setting is what gets stored.
    copyText(servent.encoderPassword, sizeof servent.encoderPassword, servMgr().password);
    request.writeLine("OK2");
    request.writeLine("icy-caps:11");
    // The empty line closes the reply, which has to be out before acceptEncoder takes the
    // connection.
    request.writeLine("%s", "");
    logDebugMessage("ShoutCast client");
    servent.acceptEncoder(SourceType::SHOUTCAST, isHTTP);
}

}  // namespace

// ---- The incoming handshake ----------------------------------------------------------

void classifyIncoming(Servent& servent)
{
    Socket* sock = servent.socket();
    if (!sock) throw StreamException("Not connected");
    // Set before the first read, so that this read already runs under the handshake's timeout.
    sock->timeout = Servent::connectTimeout;
    servent.setStatus(Servent::statusHandshake);

    char line[firstLineCapacity];
    sock->readLine(line, sizeof line);

    char shown[firstLineCapacity];
    // Only this shortened copy goes to the log; the raw line may hold a password.
    firstLineForLog(line, servMgr().password, shown, sizeof shown);
    HostText from(servent.remoteHost());

    // Tested before HTTP and whatever the method, so the "/rtsp/" route only sees lines that do
    // not name the RTSP protocol.
    if (findNoCase(line, rtspProtocolPrefix)) {
        logDebugMessage("RTSP from %s '%s'", from.text, shown);
        refuseRequest(400);
    }

    HttpStream request(sock);
    // The line was read straight from the socket, so it is put where the handlers expect the
    // current line.
    copyText(request.line, sizeof request.line, line);
    // The flag passed on matters only to the two encoder handlers.
    if (findNoCase(line, httpProtocolPrefix)) {
        logDebugMessage("HTTP from %s '%s'", from.text, shown);
        dispatchFirstLine(servent, request, true);
    } else {
        logDebugMessage("Connect from %s '%s'", from.text, shown);
        dispatchFirstLine(servent, request, false);
    }
}

void dispatchFirstLine(Servent& servent, HttpStream& request, bool isHTTP)
{
    // The order of these tests matters. The fixed words above the password test win over it: a
    // password of "GIVEN" would be handled as a GIV line and never reach the comparison. POST
    // comes after it, so a password starting with "POST" still works.
    if (request.lineStartsWith("GET /")) {
        routeGet(servent, request);
    } else if (request.lineStartsWith("GIV")) {
        servePushReply(servent, request);
    } else if (request.lineStartsWith("VELMORAY CONNECT")) {
        requireAllowed(servent, ServentManager::allowServent);
        logDebugMessage("VELMORAY client");
        servent.runIncomingPeer();
    } else if (request.lineStartsWith("GNUTELLA CONNECT")) {
        serveGnutellaPeer(servent);
    } else if (request.lineStartsWith("SOURCE")) {
        serveSourceEncoder(servent, request, isHTTP);
    } else if (isPasswordLine(request.line, servMgr().password)) {
        serveShoutcastEncoder(servent, request, isHTTP);
    } else if (request.lineStartsWith("POST")) {
        logRemainingLines(request, "POST");
        refuseRequest(400);
    } else {
        refuseRequest(400);
    }
}

// ---- Refusals ------------------------------------------------------------------------

void writeRefusal(Stream& out, const HTTPException& refusal)
{
    try {
        out.writeLine("%s", refusal.what());
        // The realm line goes with 401 alone, so that the client knows to ask for a login.
        if (refusal.status == 401) out.writeLine("%s", basicRealmLine);
        out.writeLine("%s", "");
    } catch (const StreamException&) {
        // The client has gone; the slot is reset all the same.
    }
}

void refuseRequest(int32_t status)
{
    // Every branch throws, so this never returns and callers need no return after it. A status
    // without its own case, such as 500, goes out as 400.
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

// ---- Addresses -------------------------------------------------------------------------

void formatBaseURL(const HostAddr& client, uint32_t localIp, const HostAddr& ownHost, char* out, size_t outSize)
{
    // A client counted as local traffic gets the given local address, all others the node's own;
    // the port is the node's own in both cases.
    HostAddr base(client.isLocalTraffic() ? localIp : ownHost.ip, ownHost.port);
    HostText text(base);
    std::snprintf(out, outSize, "http://%s", text.text);
}

void localBaseURL(const Servent& servent, char* out, size_t outSize)
{
    Socket* sock = servent.socket();
    if (!sock) throw StreamException("Not connected");
    // The socket's local address is the one this client's connection arrived on, so a local client
    // can reach it again.
    formatBaseURL(servent.remoteHost(), sock->localAddress().ip, servMgr().ownHost(), out, outSize);
}

// ---- What the log may show ---------------------------------------------------------------

void firstLineForLog(const char* line, const char* password, char* out, size_t outSize)
{
    // Here the whole line is the secret, so nothing of it is shown.
    if (isPasswordLine(line, password)) {
        copyText(out, outSize, "");
        return;
    }
    // This form may carry the password before the mount, so only the mount is logged, or the bare
    // word when there is none.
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
    // A title update carries its password in the query, so the line is cut at the "?": "GET
    // /admin.cgi?pass=x&song=y HTTP/1.0" is logged as "GET /admin.cgi".
    copyCut(out, outSize, line, query ? size_t(query - line) : std::strlen(line));
}

void headerLineForLog(const char* line, char* out, size_t outSize)
{
    const char* colon = std::strchr(line, ':');
    size_t nameLength = colon ? size_t(colon - line) : std::strlen(line);
    char name[firstLineCapacity];
    copyCut(name, sizeof name, line, nameLength);
    // Credentials and login cookies never reach the log.
    const char* trimmed = trimBlanks(name);
    // Authorization is searched for anywhere in the name, which also catches Proxy-Authorization,
    // while Cookie must be the whole name. For both, the name is logged without its value.
    if (findNoCase(trimmed, "Authorization") || strcasecmp(trimmed, "Cookie") == 0) {
        copyText(out, outSize, trimmed);
        return;
    }
    copyText(out, outSize, line);
}

// ---- Encoder and title-update lines ------------------------------------------------------

void parseSourceLine(const char* line, SourceLine& out)
{
    // The cuts below write terminators into the text, so they are made on a copy.
    char text[firstLineCapacity];
    copyText(text, sizeof text, line);
    size_t length = std::strlen(text);
    out = SourceLine{};

    if (char* ice = std::strstr(text, "ICE/1.0")) {
        *ice = 0;
        out.iceStyle = true;
        // "SOURCE " is 7 characters long; a shorter line would put text + 7 beyond the terminator,
        // so it gives an empty mount.
        copyText(out.mount, sizeof out.mount, std::strlen(text) > 7 ? text + 7 : "");
        return;
    }

    // "SOURCE /mount HTTP/1.x", as current source clients send it: the mount is
    // the request path and the password comes with the Authorization header.
    if (const char* protocol = findNoCase(text, " HTTP/1.")) {
        // The match begins at the blank, so "SOURCE /live HTTP/1.0" leaves "SOURCE /live" and the
        // mount "/live".
        text[protocol - text] = 0;
        copyText(out.mount, sizeof out.mount, std::strlen(text) > 7 ? text + 7 : "");
        return;
    }

    // "SOURCE password /mount": the last slash starts the mount and the
    // character before it ends the password.
    char* slash = nullptr;
    // Searching from the end lets the password contain slashes: "SOURCE pw/1 /live" gives the
    // mount "/live" and the password "pw/1". The loop test also copes with a length of 0, where an
    // unsigned i would otherwise wrap.
    for (size_t i = length; i-- > 0;) {
        if (text[i] == '/') {
            slash = text + i;
            break;
        }
    }
    if (slash) {
        copyText(out.mount, sizeof out.mount, slash);
        // A slash at the very start has no character before it to overwrite.
        if (slash > text) slash[-1] = 0;
    }
    // Without a slash, everything after "SOURCE " is the password and the mount stays empty.
    copyText(out.password, sizeof out.password, std::strlen(text) > 7 ? text + 7 : "");
}

bool parseTitleUpdate(const char* path, const char* password, TitleUpdate& out)
{
    // Cleared first and filled only after the password matched, so a false result leaves no values
    // behind.
    out = TitleUpdate{};
    char text[firstLineCapacity];
    copyText(text, sizeof text, path);

    // All four searches must come before the "&" signs are replaced; after that the text ends at
    // the first value and later names would not be found.
    char* pass = findQueryValue(text, "pass=");
    char* song = findQueryValue(text, "song=");
    char* mount = findQueryValue(text, "mount=");
    char* url = findQueryValue(text, "url=");
    if (!pass || !song) return false;

    // Each value ends at its "&".
    for (char* p = text; *p; ++p)
        if (*p == '&') *p = 0;

    // An empty password never grants anything.
    if (!password[0] || std::strcmp(pass, password) != 0) return false;

    // The values are copied still URL-encoded; applyTitleUpdate stores them as StringKind::Url.
    copyText(out.song, sizeof out.song, song);
    // An empty "mount=" still counts as a named mount and then matches only channels whose mount
    // is empty, whereas an empty "url=" counts as absent.
    if (mount) {
        out.hasMount = true;
        copyText(out.mount, sizeof out.mount, mount);
    }
    if (url && url[0]) {
        out.hasUrl = true;
        copyText(out.url, sizeof out.url, url);
    }
    return true;
}
