#pragma once
// The socket interface: a Stream that can also open, bind, connect and accept.
// Every readiness wait is bounded by `timeout` milliseconds.

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "core/HostAddr.h"
#include "core/Stream.h"

class SystemServices;

class Socket : public Stream {
public:
    static constexpr int32_t defaultTimeout = 10000;

    // The seven socket slots that follow Stream's six.
    virtual void open(const HostAddr& target) = 0;
    virtual void bind(const HostAddr& local) = 0;
    virtual void connect() = 0;
    virtual bool active() = 0;
    virtual std::unique_ptr<Socket> accept() = 0;
    virtual int32_t bytesAvailable() = 0;
    virtual HostAddr localAddress() = 0;

    bool eof() override { return !active(); }

    // Called by another thread than the one using the socket: makes every
    // blocked or later read and write on it fail, but leaves the handle to its
    // owner to close, so the number is never reused under a call in progress.
    virtual void interrupt() { close(); }
    // Whether the other end has hung up (or shut its sending half), even with
    // bytes of it still unread; does not wait.
    virtual bool hungUp() { return !active(); }

    // An overall limit on reading a request's first line and headers, so a
    // client trickling bytes cannot hold the connection: after ms milliseconds
    // every read fails with a TimeoutException. 0 or less lifts it.
    virtual void setReadDeadline(int32_t ms) { (void)ms; }
    // Whether a deadline is set and has passed (not lifted in time).
    virtual bool readDeadlinePassed() const { return false; }

    // Sleeps until there is something to read (or the connection ends or fails),
    // wakeWaiter() is called, or ms milliseconds have passed; true unless the
    // time ran out. A socket without a readiness wait just pauses briefly.
    virtual bool waitForInput(int32_t ms);
    // Any thread: ends a waitForInput in progress, or makes the next one return
    // at once.
    virtual void wakeWaiter() {}

    // For a listener that watches many fresh connections at once: the handle a
    // readiness wait can watch, or -1 for a socket without one (such a
    // connection cannot be watched and is served at once).
    virtual int pollHandle() const { return -1; }
    // Gives up the connection's handle to whoever serves it from now on
    // (the stream loop), leaving this object without one; -1, and the socket
    // as it was, when it has none that could be served so.
    virtual int releaseHandle() { return -1; }
    // A listener's next waiting connection, without waiting for one: null when
    // none waits.
    virtual std::unique_ptr<Socket> acceptWaiting() { return nullptr; }
    // Copies up to n of the bytes that have arrived, without taking them and
    // without waiting: how many, 0 when none has come yet, -1 when the other
    // end has closed before sending any or the connection failed.
    virtual int32_t peekArrived(char* dest, int32_t n)
    {
        (void)dest;
        (void)n;
        return -1;
    }
    // What the connection has sent: how much, and its first bytes (where an
    // answer's status line is, which the access log reports). Implementations
    // call noteSent for every piece written.
    uint64_t sentTotal() const { return sent; }
    std::string_view sentStart() const { return std::string_view(opening.data(), size_t(std::min<uint64_t>(sent, opening.size()))); }

    HostAddr host;
    int32_t timeout = defaultTimeout;
    // The services whose counters and clock this connection's traffic is
    // counted on; none: not counted. Sockets accepted from this one inherit it.
    SystemServices* counted = nullptr;

protected:
    void noteSent(const void* data, int32_t n);

private:
    std::array<char, 16> opening{};
    uint64_t sent = 0;
};
