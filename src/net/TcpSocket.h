#pragma once
// A TCP/IPv4 socket on a non-blocking POSIX handle. read and write move exactly
// the bytes asked for; every readiness wait is bounded by `timeout`.

#include <netinet/in.h>

#include <atomic>

#include "core/NameResolver.h"
#include "net/Socket.h"

class TcpSocket : public Socket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int acceptedHandle) : sock(acceptedHandle) {}
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    int32_t read(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    // Safe to call from another thread to stop a listener: a thread blocked in
    // accept wakes up with a null result.
    void close() override;

    void open(const HostAddr& target) override;
    void bind(const HostAddr& local) override;
    void connect() override;
    bool active() override { return sock.load(std::memory_order_relaxed) >= 0; }
    std::unique_ptr<Socket> accept() override;
    int32_t bytesAvailable() override;
    HostAddr localAddress() override;

    void setBlockingMode(bool blocking);
    void setCoalescing(bool coalesce);
    void setAddressReuse(bool reuse);
    // The wait after an operation reported an error: "Timeout", "select failed." or "Closed: %d".
    int awaitReady(bool wantRead, bool wantWrite);

private:
    int handle() const { return sock.load(std::memory_order_relaxed); }
    void countTraffic(uint32_t in, uint32_t out);

    // -1 when there is no handle. Atomic because a listener is closed from
    // another thread than the one blocked in accept.
    std::atomic<int> sock{-1};
    std::atomic<bool> listening{false};
    sockaddr_in address{};  // built by open, used by connect
};
