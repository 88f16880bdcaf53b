#include "admin/AdminRequest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "servent/NodeContext.h"
#include "admin/AdminCommands.h"
#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"
#include "core/TextUtil.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"
#include "formats/SizedAnswer.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "servent/Servent.h"

namespace {

constexpr size_t credentialCapacity = 64;  // user name and password of a Basic header

// The header's name, before its colon, is exactly this (in any case).
bool headerIs(const HttpStream& request, const char* name)
{
    size_t length = std::strlen(name);
    return strncasecmp(request.line, name, length) == 0 && request.line[length] == ':';
}

// Each "id=" of a Cookie header names a login cookie up to the next ";"; the
// first one the list holds for this address is the request's.
bool findLoginCookie(const char* value, const HostAddr& remote, Cookie& found, NodeContext& node)
{
    for (const char* at = value ? std::strstr(value, "id=") : nullptr; at; at = std::strstr(at, "id=")) {
        at += 3;
        char id[Cookie::idSize];
        size_t length = std::strcspn(at, ";");
        if (length > sizeof id - 1) length = sizeof id - 1;
        std::memcpy(id, at, length);
        id[length] = 0;
        Cookie candidate(id, remote);
        if (node.state.cookieList.contains(candidate)) {
            logDebugMessage("Cookie found");
            found = candidate;
            return true;
        }
    }
    return false;
}

// A "pass" argument equal to the admin password admits the request; an empty
// password never does.
bool passArgumentMatches(const char* query, const char* password) { return queryArgEquals(query, "pass", password); }

void writeBasicAuthRefusal(Stream& out, HtmlWriter& page)
{
    out.writeLine("%s", httpStatusUnauthorized);
    out.writeLine("%s", "WWW-Authenticate: Basic realm=\"Velmoray Admin\"");
    out.writeLine("%s %s", headerServer, velmorayAgent);
    out.writeLine("%s %s", headerContentType, mimeHtml);
    out.writeLine("%s %s", headerCacheControl, "no-cache");
    out.writeLine("%s %s", headerConnection, "close");
    out.writeLine("%s", "");
    page.openDocument();
    page.writeHead();
    page.openBody();
    page.tag("h3", "%s", "Please enter a valid password");
    page.closeElement();
    page.closeElement();
}

}  // namespace

void serveAdminRequest(NodeContext& node, Stream& connection, const HostAddr& remote, const char* query, Servent* owner,
                       bool sayLength, bool post)
{
    if (!query) query = "";
    NodeSettings& sm = node.settings;
    // Any value but HTTP Basic means cookies, so a stray setting never opens the pages.
    bool basicAuth = sm.authType == NodeSettings::authHttpBasic;

    HttpStream request(&connection);
    Cookie cookie;
    bool haveCookie = false;
    char user[credentialCapacity] = {};
    char password[credentialCapacity] = {};
    RequestSite site;
    long long contentLength = -1;
    bool jsonBody = false;
    while (request.readHeader()) {
        site.note(request);
        if (post && headerIs(request, "Content-Length")) {
            char* end = nullptr;
            const long long n = std::strtoll(request.headerValue(), &end, 10);
            contentLength = end != request.headerValue() && n >= 0 ? n : -1;
        } else if (post && headerIs(request, "Content-Type")) {
            jsonBody = findNoCase(request.headerValue(), "json") != nullptr;
        }
        if (basicAuth && headerIs(request, "Authorization")) {
            request.getBasicAuth(user, password);
        } else if (!basicAuth && !haveCookie && headerIs(request, "Cookie")) {
            haveCookie = findLoginCookie(request.headerValue(), remote, cookie, node);
        }
    }

    char own[32];
    node.state.ownHost().toText(own, sizeof own);
    char title[64];
    std::snprintf(title, sizeof title, "Velmoray on %s", own);
    // Pages are written in many small pieces and the socket sends each write
    // at once, so the whole answer is collected and sent in large pieces. When
    // an exception cuts the answer short, the buffer's destructor still sends
    // what was written, before the caller answers anything of its own.
    SizedAnswer answer(&connection, sayLength);
    HtmlWriter page(title, answer);
    AdminContext ctx(node, answer, page, query, remote);
    ctx.servent = owner;
    ctx.site = site;
    ctx.post = post;
    ctx.in = &connection;
    ctx.contentLength = contentLength;
    ctx.jsonBody = jsonBody;
    if (haveCookie) ctx.cookie = cookie;

    const FixedString adminPassword = sm.password.get();
    bool admitted = remote.isLocalhost() || passArgumentMatches(query, adminPassword.text());
    // An empty admin password admits nobody from another host, in either mode.
    if (!admitted && basicAuth && (adminPassword.isEmpty() || std::strcmp(password, adminPassword.text()) != 0)) {
        writeBasicAuthRefusal(answer, page);
    } else if (!admitted && !basicAuth && !haveCookie) {
        writeLoginPage(ctx);
    } else {
        dispatchAdminRequest(ctx);
    }
    answer.finish();
}

