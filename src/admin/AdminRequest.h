#pragma once
// One request of the admin web interface, from the headers after the first
// line to the end of the response: the login checks, then the dispatch of its
// cmd=, page= or net= arguments to a command or a page.
//
// Page functions (AdminPages.h) take the request's context and write one
// complete response through ctx.page onto ctx.out (a buffer flushed to the
// connection once the response is complete).

#include <cstddef>
#include <cstdint>

#include "core/HostAddr.h"
#include "formats/Cookie.h"
#include "formats/RequestSite.h"

class HtmlWriter;
class NodeContext;
class Servent;
class Stream;

// Sort keys of the all-channels page, as the "sort" argument names them.
enum ChannelSortKey : int32_t {
    sortByName = 0,
    sortByBitrate = 1,
    sortByListeners = 2,
    sortByHosts = 3,
    sortByType = 4,
    sortByGenre = 5,
};

struct AdminContext {
    static constexpr size_t redirectCapacity = 256;

    AdminContext(NodeContext& owner, Stream& connection, HtmlWriter& builder, const char* queryText,
                 const HostAddr& remoteHost)
        : node(owner), out(connection), page(builder), query(queryText ? queryText : ""), remote(remoteHost)
    {
    }

    // The loopback client is never asked to log in.
    bool fromLocalhost() const { return remote.isLocalhost(); }

    NodeContext& node;  // the node whose pages these are
    Stream& out;        // the client connection
    HtmlWriter& page;   // titled "Velmoray on a.b.c.d:port", writing to out
    const char* query;  // the text after "/admin?" as it arrived; empty for "/"
    HostAddr remote;    // the client's address
    Cookie cookie;      // the request's login cookie when the cookie list holds it, else empty
    char redirect[redirectCapacity] = {};  // where a command sends the browser; empty: nowhere
    Servent* servent = nullptr;  // the slot that owns the connection; null in tests without one
    RequestSite site;            // where the browser says the request comes from
    // A POST (to /admin/settings): its body follows the headers on in.
    bool post = false;
    Stream* in = nullptr;
    long long contentLength = -1;  // -1: the request named none
    bool jsonBody = false;         // Content-Type: application/json
};

// Serves one admin request on connection: reads the remaining request headers,
// authenticates, runs the command or writes the page. A StreamException (a
// failed command, a broken page, a lost connection) ends the request; the
// caller closes the connection. sayLength: the client speaks HTTP/1.1, so an
// answer that fits the buffer tells its body's length (SizedAnswer).
// post: the request is a POST, whose body the command reads.
void serveAdminRequest(NodeContext& node, Stream& connection, const HostAddr& remote, const char* query,
                       Servent* owner = nullptr, bool sayLength = false, bool post = false);
