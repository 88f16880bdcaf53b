#pragma once
// A TCP/IPv4 socket on a non-blocking POSIX handle. read and write move exactly
// the bytes asked for; every readiness wait is bounded by `timeout`.
// Reads go through a small receive buffer, so a line read byte by byte costs
// one receive per segment rather than one per byte.

#include <netinet/in.h>

#include <array>
#include <atomic>

#include "core/NameResolver.h"
#include "core/Socket.h"
#include "core/SystemServices.h"

class TcpSocket : public Socket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int acceptedHandle) : sock(acceptedHandle) {}
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    static constexpr int32_t receiveBufferSize = 4096;
    // Connections the kernel keeps for a listener before it accepts them. One
    // that finds the queue full loses its handshake and retries a second or
    // more later, so a burst of clients would delay everyone behind it; the
    // listener takes them as fast as they come, so a deeper queue costs nothing.
    static constexpr int listenBacklog = 128;

    int32_t read(void* dest, int32_t n) override;
    bool readsAsItComes() override { return true; }
    // Waits (as read does) only until some bytes are there.
    int32_t readSome(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    // Safe to call from another thread to stop a listener: a thread blocked in
    // accept wakes up with a null result.
    void close() override;
    void interrupt() override;
    bool hungUp() override;
    bool waitForInput(int32_t ms) override;
    void wakeWaiter() override;
    void setReadDeadline(int32_t ms) override;
    bool readDeadlinePassed() const override;

    void open(const HostAddr& target) override;
    void bind(const HostAddr& local) override;
    void connect() override;
    bool active() override { return sock.load(std::memory_order_relaxed) >= 0; }
    std::unique_ptr<Socket> accept() override;
    int pollHandle() const override { return handle(); }
    int releaseHandle() override;
    std::unique_ptr<Socket> acceptWaiting() override;
    int32_t peekArrived(char* dest, int32_t n) override;
    // Counts the bytes already buffered as well as those the kernel holds.
    int32_t bytesAvailable() override;
    // The received bytes not yet read, so line readers scan them at once;
    // none once the socket is closed (reads then fail, as they always did).
    std::string_view heldBytes() override;
    void takeHeld(int32_t n) override;
    HostAddr localAddress() override;

    void setBlockingMode(bool blocking);
    void setCoalescing(bool coalesce);
    void setAddressReuse(bool reuse);
    // The wait after an operation reported an error: "Timeout", "select failed." or "Closed: %d".
    int awaitReady(bool wantRead, bool wantWrite);
    // The wait alone, bounded like the one above: "Timeout" or "Request deadline".
    int waitReady(bool wantRead, bool wantWrite);

private:
    // The connection's side of accept, shared by both ways of accepting.
    std::unique_ptr<Socket> acceptHandle(int fd, const sockaddr_storage& remote);
    int handle() const { return sock.load(std::memory_order_relaxed); }
    void countTraffic(uint32_t in, uint32_t out);
    int32_t buffered() const { return received - consumed; }
    void dropBuffered() { consumed = received = 0; }

    // -1 when there is no handle. Atomic because a listener is closed from
    // another thread than the one blocked in accept.
    std::atomic<int> sock{-1};
    // An event counter that wakeWaiter() bumps, made on first use by either
    // side; it lives as long as the object, so a late wake never hits a
    // reused number.
    std::atomic<int> wakeEvent{-1};
    int wakeHandle();
    std::atomic<bool> listening{false};
    sockaddr_in address{};  // built by open, used by connect
    // Steady-clock milliseconds at which reads stop waiting; 0: no deadline.
    std::atomic<int64_t> readDeadline{0};

    // Bytes received but not yet read: [consumed, received). Touched only by
    // the owning thread; close leaves them alone since another thread may call it.
    std::array<char, receiveBufferSize> receiveBuffer;
    int32_t consumed = 0;
    int32_t received = 0;
};

// A plain TCP socket whose traffic is counted on sys.
std::unique_ptr<Socket> makeTcpSocket(SystemServices& sys);
// The factory of plain TCP sockets (makeTcpSocket), for services that never
// go through a proxy.
SocketFactory& directTcpSockets();
