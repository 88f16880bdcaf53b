#include "net/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/SystemServices.h"

namespace {

int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {

// Handles are close-on-exec so that programs started through the desktop
// opener never inherit the node's connections.
int newStreamHandle(int family = AF_INET)
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// The host an address of either family names (HostAddr maps IPv4 seen
// through IPv6, and the IPv6 loopback).
HostAddr hostOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        return HostAddr::fromIPv6(in6.sin6_addr.s6_addr, ntohs(in6.sin6_port));
    }
    if (address.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
        return HostAddr(ntohl(in4.sin_addr.s_addr), ntohs(in4.sin_port));
    }
    return HostAddr();
}

// A handle bound to every address of the port: one IPv6 socket that takes
// IPv4 connections too, or, where the machine has no IPv6, an IPv4 one.
// bound tells whether the bind worked; a handle that could be made but not
// bound is returned open all the same (its owner closes it). -1 when none
// could be made.
int bindAnyAddress(uint16_t port, const std::function<void(int)>& prepare, bool& bound)
{
    bound = false;
    int fd = newStreamHandle(AF_INET6);
    if (fd >= 0) {
        prepare(fd);
        int v6only = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        any.sin6_addr = in6addr_any;
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
        // Taken: so the port is for IPv4 too.
        if (bound || errno == EADDRINUSE || errno == EACCES) return fd;
        ::close(fd);
    }
    fd = newStreamHandle(AF_INET);
    if (fd < 0) return -1;
    prepare(fd);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    return fd;
}

bool isWouldBlock(int err)
{
    // EINPROGRESS is what a non-blocking connect reports; an interrupted call
    // simply waits again.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR;
}

}  // namespace

TcpSocket::~TcpSocket()
{
    close();
    if (int event = wakeEvent.load(); event >= 0) ::close(event);
}

int TcpSocket::wakeHandle()
{
    int event = wakeEvent.load(std::memory_order_acquire);
    if (event >= 0) return event;
    int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) return -1;
    if (wakeEvent.compare_exchange_strong(event, made, std::memory_order_acq_rel)) return made;
    ::close(made);  // the other side made one first
    return event;
}

bool TcpSocket::waitForInput(int32_t ms)
{
    if (buffered() > 0) return true;
    const int fd = sock.load();
    if (fd < 0) return true;
    const int event = wakeHandle();
    pollfd ready[2] = {{fd, POLLIN | POLLRDHUP, 0}, {event, POLLIN, 0}};
    const int n = ::poll(ready, event >= 0 ? 2 : 1, std::max(0, ms));
    if (n > 0 && event >= 0 && (ready[1].revents & POLLIN)) {
        uint64_t count = 0;
        ssize_t got = ::read(event, &count, sizeof count);
        (void)got;  // emptied, or already emptied by a wait before
    }
    return n != 0;
}

void TcpSocket::wakeWaiter()
{
    const int event = wakeHandle();
    if (event < 0) return;
    const uint64_t one = 1;
    ssize_t put = ::write(event, &one, sizeof one);
    (void)put;  // a full counter is still a pending wake
}

void TcpSocket::close()
{
    int fd = sock.exchange(-1);
    if (fd < 0) return;
    // close alone does not wake a thread blocked in accept on Linux; shutdown does.
    if (listening.exchange(false)) ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int TcpSocket::releaseHandle()
{
    if (listening.load(std::memory_order_relaxed)) return -1;
    dropBuffered();
    return sock.exchange(-1);
}

void TcpSocket::interrupt()
{
    int fd = sock.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool TcpSocket::hungUp()
{
    int fd = sock.load();
    if (fd < 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TcpSocket::open(const HostAddr& target)
{
    close();
    dropBuffered();
    int fd = newStreamHandle();
    if (fd < 0) throw SockException("Can`t open socket");
    sock.store(fd, std::memory_order_relaxed);

    setBlockingMode(false);
    setCoalescing(false);
    setAddressReuse(true);

    host = target;
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(host.port);
    address.sin_addr.s_addr = htonl(host.ip);
}

void TcpSocket::connect()
{
    // Returns once the handle is writable; a refused connection shows at the
    // first read or write.
    if (::connect(handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        awaitReady(false, true);
}

void TcpSocket::bind(const HostAddr& local)
{
    close();
    dropBuffered();
    // Players, browsers, encoders and monitoring reach the port over IPv6
    // as well as IPv4; peers only ever know and announce IPv4 addresses.
    bool bound = false;
    const int fd = bindAnyAddress(local.port, [&](int made) {
        sock.store(made, std::memory_order_relaxed);
        setAddressReuse(true);
    }, bound);
    sock.store(fd, std::memory_order_relaxed);
    if (fd < 0) throw SockException("Can`t open socket");
    listening.store(true, std::memory_order_relaxed);
    if (!bound) throw SockException("Can`t bind socket");
    if (::listen(fd, listenBacklog) < 0) throw SockException("Can`t listen", errno);

    host = local;
}

std::unique_ptr<Socket> TcpSocket::accept()
{
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    // Non-blocking from the start: two system calls fewer per connection.
    int fd = ::accept4(handle(), reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return nullptr;
    return acceptHandle(fd, remote);
}

std::unique_ptr<Socket> TcpSocket::acceptWaiting()
{
    // The listening handle blocks (accept waits on it); a wait of no time
    // tells whether a connection is there to take.
    pollfd ready{handle(), POLLIN, 0};
    if (ready.fd < 0 || ::poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) return nullptr;
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    int fd = ::accept4(ready.fd, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return nullptr;
    return acceptHandle(fd, remote);
}

std::unique_ptr<Socket> TcpSocket::acceptHandle(int fd, const sockaddr_storage& remote)
{
    auto incoming = std::make_unique<TcpSocket>(fd);
    incoming->counted = counted;
    incoming->host = hostOf(remote);
    incoming->setCoalescing(false);
    return incoming;
}

int32_t TcpSocket::peekArrived(char* dest, int32_t n)
{
    if (n <= 0) return 0;
    // Bytes this object has read already come first, then what the kernel holds.
    int32_t held = std::min(buffered(), n);
    if (held > 0) std::memcpy(dest, receiveBuffer.data() + consumed, size_t(held));
    if (held == n) return n;
    ssize_t r;
    do {
        r = ::recv(handle(), dest + held, size_t(n - held), MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return held + int32_t(r);
    if (held > 0) return held;
    if (r == 0) return -1;
    return isWouldBlock(errno) ? 0 : -1;
}

std::string_view TcpSocket::heldBytes()
{
    if (buffered() <= 0 || handle() < 0) return {};
    return std::string_view(receiveBuffer.data() + consumed, size_t(buffered()));
}

void TcpSocket::takeHeld(int32_t n) { consumed += std::clamp(n, 0, buffered()); }

int32_t TcpSocket::read(void* dest, int32_t n)
{
    auto* p = static_cast<char*>(dest);
    int32_t got = 0;
    // A receive that did not fill its room emptied the kernel's queue: the next
    // one would only say "again", so the wait comes first (it returns at once
    // when more has come meanwhile). A closed handle skips it and fails below.
    bool drained = false;
    while (got < n) {
        // Once closed (perhaps by another thread) the socket fails as it always did,
        // whatever is still buffered.
        if (buffered() > 0 && handle() >= 0) {
            int32_t take = std::min(buffered(), n - got);
            std::memcpy(p + got, receiveBuffer.data() + consumed, size_t(take));
            consumed += take;
            got += take;
            continue;
        }
        if (drained && handle() >= 0) waitReady(true, false);
        // A large rest goes straight to its destination, saving the copy.
        int32_t rest = n - got;
        bool direct = rest >= receiveBufferSize;
        char* into = direct ? p + got : receiveBuffer.data();
        size_t room = direct ? size_t(rest) : receiveBuffer.size();
        ssize_t r = ::recv(handle(), into, room, 0);
        if (r < 0) {
            drained = false;
            awaitReady(true, false);
            continue;
        }
        if (r == 0) throw ConnectionClosedException("Closed on read");
        drained = size_t(r) < room;
        countTraffic(uint32_t(r), 0);
        if (direct) {
            got += int32_t(r);
        } else {
            consumed = 0;
            received = int32_t(r);
        }
    }
    return n;
}

int32_t TcpSocket::readSome(void* dest, int32_t n)
{
    if (n <= 0) return 0;
    for (;;) {
        // Once closed (perhaps by another thread) the socket fails as read does.
        if (buffered() > 0 && handle() >= 0) {
            const int32_t take = std::min(buffered(), n);
            std::memcpy(dest, receiveBuffer.data() + consumed, size_t(take));
            consumed += take;
            return take;
        }
        const bool direct = n >= receiveBufferSize;
        char* into = direct ? static_cast<char*>(dest) : receiveBuffer.data();
        const size_t room = direct ? size_t(n) : receiveBuffer.size();
        const ssize_t r = ::recv(handle(), into, room, 0);
        if (r < 0) {
            awaitReady(true, false);
            continue;
        }
        if (r == 0) throw ConnectionClosedException("Closed on read");
        countTraffic(uint32_t(r), 0);
        if (direct) return int32_t(r);
        consumed = 0;
        received = int32_t(r);
    }
}

void TcpSocket::write(const void* src, int32_t n)
{
    const auto* p = static_cast<const char*>(src);
    int32_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here, not SIGPIPE.
        ssize_t r = ::send(handle(), p + sent, size_t(n - sent), MSG_NOSIGNAL);
        if (r < 0) {
            awaitReady(false, true);
            continue;
        }
        if (r == 0) throw ConnectionClosedException("Closed on write");
        noteSent(p + sent, int32_t(r));
        countTraffic(0, uint32_t(r));
        sent += int32_t(r);
    }
}

void TcpSocket::countTraffic(uint32_t in, uint32_t out)
{
    if (!counted) return;
    StatCounters& counters = counted->stats();
    bool local = host.isLocalTraffic();
    if (in) {
        counters.add(StatCounters::bytesIn, in);
        if (local) counters.add(StatCounters::localBytesIn, in);
    }
    if (out) {
        counters.add(StatCounters::bytesOut, out);
        if (local) counters.add(StatCounters::localBytesOut, out);
    }
    addTraffic(in, out, counted->getTime());
}

void TcpSocket::setReadDeadline(int32_t ms)
{
    readDeadline.store(ms > 0 ? steadyMilliseconds() + ms : 0, std::memory_order_relaxed);
}

bool TcpSocket::readDeadlinePassed() const
{
    int64_t deadline = readDeadline.load(std::memory_order_relaxed);
    return deadline != 0 && steadyMilliseconds() >= deadline;
}

int TcpSocket::awaitReady(bool wantRead, bool wantWrite)
{
    int err = errno;
    if (!isWouldBlock(err)) {
        char text[GeneralException::maxMessage + 1];
        std::snprintf(text, sizeof text, "Closed: %d", err);
        // A broken pipe or a reset: the other end is gone.
        if (err == EPIPE || err == ECONNRESET) throw ConnectionClosedException(text);
        throw SockException(text);
    }
    return waitReady(wantRead, wantWrite);
}

int TcpSocket::waitReady(bool wantRead, bool wantWrite)
{
    pollfd entry{};
    entry.fd = handle();
    entry.events = short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    // Whole seconds only, so a timeout under one second does not wait at all.
    int seconds = timeout / 1000;
    if (seconds < 0) seconds = 0;

    int waitMs = seconds * 1000;
    bool byDeadline = false;
    int64_t deadline = readDeadline.load(std::memory_order_relaxed);
    if (deadline != 0 && wantRead) {
        int64_t left = deadline - steadyMilliseconds();
        if (left <= 0) throw TimeoutException("Request deadline");
        if (left < waitMs) {
            waitMs = int(left);
            byDeadline = true;
        }
    }

    int ready;
    do {
        ready = ::poll(&entry, 1, waitMs);
    } while (ready < 0 && errno == EINTR);

    if (ready == 0) throw TimeoutException(byDeadline ? "Request deadline" : "Timeout");
    if (ready < 0) throw SockException("select failed.");
    return ready;
}

void TcpSocket::setBlockingMode(bool blocking)
{
    int fd = handle();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) throw SockException("Can`t set blocking");
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0) throw SockException("Can`t set blocking");
}

void TcpSocket::setCoalescing(bool coalesce)
{
    int noDelay = coalesce ? 0 : 1;
    if (::setsockopt(handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) < 0)
        logMessage("Unable to set NODELAY");
}

void TcpSocket::setAddressReuse(bool reuse)
{
    int on = reuse ? 1 : 0;
    if (::setsockopt(handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        logErrorMessage("Unable to set REUSE");
}

int32_t TcpSocket::bytesAvailable()
{
    int pending = 0;
    if (::ioctl(handle(), FIONREAD, &pending) < 0) throw SockException("Can`t get read pending");
    if (pending + buffered() > 0) return pending + buffered();
    // A peer that has closed (or reset) leaves nothing pending, yet a read
    // would not block. Counted as one readable byte, so a loop that reads only
    // what is available goes on to read and learns of the close there, instead
    // of waiting for its next write or its silence time-out.
    pollfd ready{handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return 1;
    return 0;
}

HostAddr TcpSocket::localAddress()
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(handle(), reinterpret_cast<sockaddr*>(&local), &length) < 0) return HostAddr();
    HostAddr address = hostOf(local);
    address.port = 0;
    return address;
}

std::unique_ptr<Socket> makeTcpSocket(SystemServices& sys)
{
    auto socket = std::make_unique<TcpSocket>();
    socket->counted = &sys;
    return socket;
}

SocketFactory& directTcpSockets()
{
    struct Direct final : SocketFactory {
        std::unique_ptr<Socket> makeSocket(SystemServices& counted) override { return makeTcpSocket(counted); }
    };
    static Direct factory;
    return factory;
}
