#pragma once
// A small HTTP/ICY stream server on a free loopback port, for the tests of
// fetched channels: each path answers with prepared bytes (an MP3 stream with
// ICY metadata, a redirect, a playlist, a broken answer), and every request
// is kept with its header lines. Each connection has its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackTestServer.h"

class TestHttpSource {
public:
    struct Request {
        std::string path;                // as in the request line, query included
        std::vector<std::string> lines;  // the request line and the header lines, without line ends
        uint32_t time = 0;               // the log services' clock on arrival, 0 without them
        bool has(const std::string& line) const;
    };

    struct Reply {
        std::string bytes;  // head and body, sent as they stand
        // After the bytes: send them again and again until the peer or the server
        // closes, one piece of pieceSize bytes every pieceGap.
        bool repeat = false;
        size_t pieceSize = 4096;
        std::chrono::milliseconds pieceGap{20};
        // After the bytes (when not repeating): keep the connection open until the
        // peer or the server closes, instead of closing at once.
        bool hold = false;
    };

    using Handler = std::function<Reply(const Request&)>;

    TestHttpSource();
    ~TestHttpSource();
    TestHttpSource(const TestHttpSource&) = delete;
    TestHttpSource& operator=(const TestHttpSource&) = delete;

    // The answer for a path (query included); unknown paths get 404.
    void route(const std::string& path, Reply reply);
    void route(const std::string& path, Handler handler);
    // Runs on the connection's thread after each request is recorded, before the answer.
    void onRequest(std::function<void(const Request&, size_t count)> hook);

    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
    std::vector<Request> requests();
    std::vector<std::string> paths();
    // Waits (bounded) until at least n requests arrived.
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Closes the connections served now (the listener stays).
    void dropConnections() { server.dropConnections(); }

    // ---- Answers ---------------------------------------------------------------
    // "HTTP/1.0 <status>", the header lines, an empty line, then the body.
    static std::string response(const std::string& status, const std::vector<std::string>& headers,
                                const std::string& body = "");
    // An ICY stream of the audio: "ICY 200 OK" with the given headers plus
    // "icy-metaint" when metaint is not 0, then the audio with a metadata block
    // (StreamTitle) after every metaint bytes.
    static std::string icyStream(const std::string& audio, int metaint, const std::string& title,
                                 const std::vector<std::string>& headers);
    static std::string withMetadata(const std::string& audio, int metaint, const std::string& title);
    static std::string redirect(const std::string& location);
    static std::string pls(const std::vector<std::string>& urls);
    // A whole file, empty when it cannot be read.
    static std::string readFile(const std::string& path);

    uint16_t port = 0;

private:
    void serve(int fd);
    void sendReply(int fd, const Reply& reply);
    bool waitOpen(int fd, std::chrono::milliseconds limit);

    std::mutex lock;  // guards everything below
    std::map<std::string, Handler> routes;
    std::vector<Request> seen;
    std::function<void(const Request&, size_t)> hook;
    LoopbackTestServer server{[this](int fd) { serve(fd); }};
};
