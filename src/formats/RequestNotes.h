#pragma once
// What the access log and the error lines tell of one incoming request: its
// first line, with the values of password arguments masked, and the
// User-Agent and Referer headers, which are noted on the way by whatever reads
// the request's headers on the connection's thread.

#include <cstddef>

struct RequestNotes {
    static constexpr size_t lineCapacity = 1024;
    static constexpr size_t headerCapacity = 256;

    char line[lineCapacity] = {};
    char agent[headerCapacity] = {};
    char referer[headerCapacity] = {};
    bool http = false;  // the first line was an HTTP request

    void clear();
    // Keeps the first line, every value of a query argument whose name holds
    // "pass" (pass, passnew, proxypass) written as "***".
    void noteFirstLine(const char* firstLine, bool isHttp);
    // Takes the value of a User-Agent or Referer header line.
    void noteHeader(const char* headerLine);
    // The first line as error lines show it: method and path without the
    // query or the protocol ("GET /stream/ID.mp3"); empty before one was read.
    void target(char* out, size_t outSize) const;
};

// While one lives, every header line an HttpStream reads on this thread is
// noted in notes: the many readers of a request's headers need not know of
// the access log. Scopes do not nest.
class NotedRequestHeaders {
public:
    explicit NotedRequestHeaders(RequestNotes& notes);
    ~NotedRequestHeaders();
    NotedRequestHeaders(const NotedRequestHeaders&) = delete;
    NotedRequestHeaders& operator=(const NotedRequestHeaders&) = delete;
};

// Called by HttpStream for each header line it reads.
void noteRequestHeaderLine(const char* headerLine);
