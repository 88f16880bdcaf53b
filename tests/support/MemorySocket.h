#pragma once
// A socket over memory for the connection code's tests: reads come from a
// script, writes are kept, and the remote and local addresses are whatever the
// test says. A hook seen after every write lets a test act mid-stream (move
// the fake clock, free a channel, hang up).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/Socket.h"

class Servent;

class MemorySocket : public Socket {
public:
    explicit MemorySocket(const HostAddr& remote, std::string script = "");

    int32_t read(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    void close() override { isOpen = false; }

    void open(const HostAddr&) override;
    void bind(const HostAddr&) override;
    void connect() override;
    bool active() override { return isOpen; }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return int32_t(input.size() - readPos); }
    HostAddr localAddress() override { return local; }

    std::string input;
    size_t readPos = 0;
    std::string output;
    HostAddr local;
    // Writes beyond this many bytes fail as a vanished client's would.
    size_t writeLimit = std::string::npos;
    std::function<void(MemorySocket&)> afterWrite;
    // How often another thread woke a wait for input on it.
    void wakeWaiter() override { wakes.fetch_add(1); }
    std::atomic<int> wakes{0};

private:
    bool isOpen = true;
};

// The socket stays the test's to inspect after the servent took it.
MemorySocket* giveSocket(Servent& servent, std::unique_ptr<MemorySocket> socket);
