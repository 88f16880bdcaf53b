#pragma once
// A TCP/IPv4 socket on a non-blocking POSIX handle. read and write move exactly
// the bytes asked for; every readiness wait is bounded by `timeout`.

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
    void close() override;

    void open(const HostAddr& target) override;
    void bind(const HostAddr& local) override;
    void connect() override;
    bool active() override { return sock >= 0; }
    std::unique_ptr<Socket> accept() override;
    int32_t bytesAvailable() override;
    HostAddr localAddress() override;

    void setBlockingMode(bool blocking);
    void setCoalescing(bool coalesce);
    void setAddressReuse(bool reuse);
    // The wait after an operation reported an error: "Timeout", "select failed." or "Closed: %d".
    int awaitReady(bool wantRead, bool wantWrite);

private:
    int sock = -1;  // -1 when there is no handle
};

// Name resolution; both block the calling thread.
bool resolveHost(const char* text, uint32_t* firstAddress);
uint32_t resolveIPv4(const char* text);
