#pragma once
// A small SOCKS4/SOCKS4a proxy on a free loopback port, for the one proxy kind
// no packaged server speaks: it reads a request, connects to the target (a
// name must be "localhost" or dotted, so nothing reaches a resolver), answers
// granted or rejected, and relays both ways until either end closes. Every
// request is kept as a line for the test's eyes, as a proxy's log would show it.
// With closeMidHandshake set it hangs up after reading the request instead.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackTestServer.h"

class Socks4aTestServer {
public:
    Socks4aTestServer();
    ~Socks4aTestServer();
    Socks4aTestServer(const Socks4aTestServer&) = delete;
    Socks4aTestServer& operator=(const Socks4aTestServer&) = delete;

    // "CONNECT 127.0.0.1:8000 (address)", "CONNECT localhost:8000 (name)",
    // "REJECT ..." when the target could not be reached, "CLOSED" when the
    // server hung up mid-handshake.
    std::vector<std::string> log();

    uint16_t port = 0;
    std::atomic<bool> closeMidHandshake{false};

private:
    void serve(int fd);
    void note(std::string line);

    std::mutex lock;  // guards lines
    std::vector<std::string> lines;
    LoopbackTestServer server{[this](int fd) { serve(fd); }};
};
