/*
 * Answers HTTP requests on loopback with prepared or computed replies and remembers what was
 * asked. For a connection, serve() reads the head, splits it into lines, stores the request, calls
 * the hook, then runs the handler found for the path and sends its reply. Routes, hook and stored
 * requests are shared with the test's thread under one lock. The static functions build reply
 * bytes: responses, redirects, playlists, and streams with titles woven into the audio.
 */
#include "support/TestHttpSource.h"

#include "support/TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/Log.h"
#include "core/SystemServices.h"

namespace {

bool sendAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= size_t(sent);
    }
    return true;
}

// The request line and headers, up to the empty line; false when the peer
// closes or stays silent first.
bool readRequestHead(int fd, std::string& head)
{
    char c;
    // The cap ends a head that never reaches its empty line. The 10 second wait below applies to
    // each byte, not to the whole head.
    while (head.size() < 16384) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        // Read byte by byte so that nothing after the empty line is taken from the socket.
        if (::recv(fd, &c, 1, 0) != 1) return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

}  // namespace

bool TestHttpSource::Request::has(const std::string& line) const
{
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

TestHttpSource::TestHttpSource() { port = server.port; }

TestHttpSource::~TestHttpSource() = default;

void TestHttpSource::route(const std::string& path, Reply reply)
{
    // The reply is captured by value, so the caller's copy may go or change afterwards.
    route(path, [reply](const Request&) { return reply; });
}

void TestHttpSource::route(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> guard(lock);
    routes[path] = std::move(handler);
}

void TestHttpSource::onRequest(std::function<void(const Request&, size_t)> h)
{
    std::lock_guard<std::mutex> guard(lock);
    hook = std::move(h);
}

std::string TestHttpSource::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<TestHttpSource::Request> TestHttpSource::requests()
{
    std::lock_guard<std::mutex> guard(lock);
    return seen;
}

std::vector<std::string> TestHttpSource::paths()
{
    std::vector<std::string> out;
    for (const Request& r : requests()) out.push_back(r.path);
    return out;
}

bool TestHttpSource::waitForRequests(size_t n, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (requests().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a request that came in during the final sleep.
    return requests().size() >= n;
}

void TestHttpSource::serve(int fd)
{
    std::string head;
    if (readRequestHead(fd, head)) {
        Request request;
        std::istringstream in(head);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) request.lines.push_back(line);
        }
        if (!request.lines.empty()) {
            const std::string& first = request.lines[0];
            size_t from = first.find(' ');
            // In "GET /live HTTP/1.0" the spaces are at 3 and 9, so the path is the 5 characters
            // from 4. With no second space the length is huge and substr stops at the end of the
            // line.
            size_t to = from == std::string::npos ? from : first.find(' ', from + 1);
            if (from != std::string::npos) request.path = first.substr(from + 1, to - from - 1);
        }
        // Follows the installed log services' clock, so under fake services this is fake time.
        request.time = logServices() ? logServices()->getTime() : 0;

        Handler handler;
        std::function<void(const Request&, size_t)> h;
        size_t count;
        {
            // Handler and hook are copied here and called after the lock is released, so they can
            // use requests() or route() without deadlock. The count is taken with the insertion,
            // giving each request its own number from 1.
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(request);
            count = seen.size();
            // The match is exact, so a query string is part of the route's key.
            auto found = routes.find(request.path);
            if (found != routes.end()) handler = found->second;
            h = hook;
        }
        if (h) h(request, count);
        Reply reply;
        if (handler)
            reply = handler(request);
        else
            reply.bytes = response("404 Not Found", {});
        sendReply(fd, reply);
    }
}

void TestHttpSource::sendReply(int fd, const Reply& reply)
{
    if (!sendAll(fd, reply.bytes.data(), reply.bytes.size())) return;
    // The whole reply has gone out once by now; this sends it again in pieces. An empty one is
    // kept out because the wrap below divides by its size.
    if (reply.repeat && !reply.bytes.empty()) {
        size_t at = 0;
        while (!server.stopping()) {
            // Pieces stop at the end of the bytes: 10 bytes in pieces of 4 go out as 4, 4, 2, then
            // start over.
            size_t n = std::min(reply.pieceSize, reply.bytes.size() - at);
            if (!sendAll(fd, reply.bytes.data() + at, n)) return;
            at = (at + n) % reply.bytes.size();
            if (!waitOpen(fd, reply.pieceGap)) return;
        }
    } else if (reply.hold) {
        // Waits in 50 ms steps so that a stopping server is noticed soon.
        while (!server.stopping() && waitOpen(fd, std::chrono::milliseconds(50))) {
        }
    }
}

bool TestHttpSource::waitOpen(int fd, std::chrono::milliseconds limit)
{
    // Anything readable after the request means the peer closed (or broke the protocol).
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(limit.count()));
    // A quiet peer uses up the whole limit, which is what spaces the repeated pieces.
    if (ready == 0) return true;
    char c;
    // A stray byte is swallowed and the connection counts as open; end of stream or an error gives
    // false.
    return ready > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) > 0;
}

std::string TestHttpSource::response(const std::string& status, const std::vector<std::string>& headers,
                                     const std::string& body)
{
    std::string out = "HTTP/1.0 " + status + "\r\n";
    for (const std::string& h : headers) out += h + "\r\n";
    return out + "\r\n" + body;
}

std::string TestHttpSource::withMetadata(const std::string& audio, int metaint, const std::string& title)
{
    if (metaint <= 0) return audio;
    std::string text = "StreamTitle='" + title + "';";
    // Rounds up to units of 16: the title "Song" makes 19 characters, so 2 units, padded with
    // zeros to 32.
    size_t blocks = (text.size() + 15) / 16;
    text.resize(blocks * 16, '\0');
    std::string out;
    // Only full intervals are copied: 10 audio bytes at an interval of 4 give 8, each 4 followed
    // by a block, and the last 2 are dropped.
    for (size_t at = 0; at + size_t(metaint) <= audio.size(); at += size_t(metaint)) {
        out.append(audio, at, size_t(metaint));
        out += char(blocks);
        out += text;
    }
    return out;
}

std::string TestHttpSource::icyStream(const std::string& audio, int metaint, const std::string& title,
                                      const std::vector<std::string>& headers)
{
    std::string out = "ICY 200 OK\r\n";
    for (const std::string& h : headers) out += h + "\r\n";
    // A negative interval is announced too, although withMetadata() then leaves the audio plain.
    if (metaint != 0) out += "icy-metaint:" + std::to_string(metaint) + "\r\n";
    return out + "\r\n" + withMetadata(audio, metaint, title);
}

std::string TestHttpSource::redirect(const std::string& location)
{
    return response("302 Found", {"Location: " + location, "Content-Length: 0"});
}

std::string TestHttpSource::pls(const std::vector<std::string>& urls)
{
    std::string body = "[playlist]\r\nNumberOfEntries=" + std::to_string(urls.size()) + "\r\n";
    for (size_t i = 0; i < urls.size(); ++i) {
        std::string n = std::to_string(i + 1);
        body += "File" + n + "=" + urls[i] + "\r\nTitle" + n + "=Entry " + n + "\r\nLength" + n + "=-1\r\n";
    }
    body += "Version=2\r\n";
    // The length is taken from the finished body, so anything added to it must come before this.
    return response("200 OK", {"Content-Type: audio/x-scpls", "Content-Length: " + std::to_string(body.size())},
                    body);
}

// Without the leading colons the name would find this member and call itself without end.
std::string TestHttpSource::readFile(const std::string& path) { return ::readFile(path); }
