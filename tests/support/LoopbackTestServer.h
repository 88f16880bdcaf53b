#pragma once
// The plumbing of the tests' small servers: a listener on a free loopback
// port, an accepting thread, and a thread per connection that runs the
// owner's serve function and then closes the connection. Stopping shuts the
// open connections down (their threads see it and end) and waits for every
// thread. An owner keeps it as its last member, so it stops before the
// owner's other members go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class LoopbackTestServer {
public:
    explicit LoopbackTestServer(std::function<void(int fd)> serve);
    ~LoopbackTestServer();
    LoopbackTestServer(const LoopbackTestServer&) = delete;
    LoopbackTestServer& operator=(const LoopbackTestServer&) = delete;

    // Closes the connections served now; the listener stays.
    void dropConnections();
    // Set once the server stops; connection threads end their work when they see it.
    const std::atomic<bool>& stopping() const { return stopped; }

    uint16_t port = 0;

private:
    static uint16_t listenOnLoopback(int& listener);
    void acceptLoop();

    std::function<void(int)> serve;
    int listener = -1;
    std::atomic<bool> stopped{false};
    std::mutex lock;  // guards workers and open
    std::vector<std::thread> workers;
    std::set<int> open;
    std::thread acceptor;
};
