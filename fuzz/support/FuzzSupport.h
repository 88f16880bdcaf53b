#pragma once
// What every fuzz target shares: an input that ends the way a closed connection
// does, system services that never sleep, start threads or open sockets, and a
// way to pick a case from the first input byte. The targets link an offline
// resolver in place of the system's (FuzzSupport.cpp), so no input ever reaches DNS.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "core/AppHost.h"
#include "core/Exceptions.h"
#include "core/Socket.h"
#include "core/Stream.h"
#include "core/SystemServices.h"

// The harness's own streams run for every byte a parser reads; tracing their
// comparisons cost a tenth of a run and told the fuzzer nothing about the parser.
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))

namespace fuzz {

// A stream over the fuzzer's bytes. A read that asks for more than is left
// fails as a socket does when the far end has gone, instead of returning zeros
// for ever, so line readers cannot spin on an ended input.
class ClosingInput : public Stream {
public:
    ClosingInput(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}

    FUZZ_UNTRACED int32_t read(void* dest, int32_t n) override
    {
        if (n <= 0) return 0;
        if (size - pos < size_t(n)) {
            pos = size;
            throw SockException("Closed on read");
        }
        std::memcpy(dest, data + pos, size_t(n));
        pos += size_t(n);
        return n;
    }
    void write(const void*, int32_t) override {}
    FUZZ_UNTRACED bool eof() override { return pos >= size; }
    void rewind() override { pos = 0; }
    FUZZ_UNTRACED std::string_view heldBytes() override
    {
        return {reinterpret_cast<const char*>(data) + pos, size - pos};
    }
    FUZZ_UNTRACED void takeHeld(int32_t n) override { pos += size_t(n); }

    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

// A connected socket whose received bytes are the fuzzer's; what is sent is dropped.
class InputSocket : public Socket {
public:
    InputSocket(const uint8_t* bytes, size_t length) : in(bytes, length) {}

    FUZZ_UNTRACED int32_t read(void* dest, int32_t n) override { return in.read(dest, n); }
    FUZZ_UNTRACED std::string_view heldBytes() override { return in.heldBytes(); }
    FUZZ_UNTRACED void takeHeld(int32_t n) override { in.takeHeld(n); }
    void write(const void*, int32_t) override {}
    void open(const HostAddr& target) override { host = target; }
    void bind(const HostAddr&) override {}
    void connect() override {}
    FUZZ_UNTRACED bool active() override { return !in.eof(); }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return int32_t(in.size - in.pos); }
    HostAddr localAddress() override { return HostAddr{}; }

    ClosingInput in;
};

// What the URL source wraps a playlist body in: the far end closing is the end
// of the body, not an error.
class UntilClosed : public Stream {
public:
    explicit UntilClosed(Stream& connection) : inner(connection) {}

    FUZZ_UNTRACED int32_t read(void* dest, int32_t n) override
    {
        if (closed) return 0;
        try {
            return inner.read(dest, n);
        } catch (const SockException&) {
            closed = true;
            return 0;
        }
    }
    void write(const void*, int32_t) override {}
    FUZZ_UNTRACED bool eof() override { return closed || inner.eof(); }
    FUZZ_UNTRACED std::string_view heldBytes() override { return closed ? std::string_view() : inner.heldBytes(); }
    FUZZ_UNTRACED void takeHeld(int32_t n) override { inner.takeHeld(n); }

private:
    Stream& inner;
    bool closed = false;
};

// Services on a clock that only sleeping advances. No thread ever starts and
// no real socket is made: createSocket asks the target's hook, if any.
class Services : public SystemServices {
public:
    Services();
    ~Services() override;

    std::unique_ptr<Socket> createSocket() override { return socketHook ? socketHook() : nullptr; }
    bool startThread(ThreadRecord*) override { return false; }
    void sleep(int32_t ms) override
    {
        nowMs += uint64_t(ms > 0 ? ms : 0);
        if (sleepHook) sleepHook();
    }
    void waitForSignal(std::condition_variable&, std::unique_lock<std::mutex>&, int32_t ms) override { sleep(ms); }
    uint32_t getTime() override { return uint32_t(nowMs / 1000); }
    uint32_t nextRandom() override { return random.next(); }
    void openLink(const char*) override {}
    void requestExit() override {}
    bool hasWindow() override { return false; }
    void openLocalPage(const char*, int32_t) override {}
    void openFile(const char*) override {}

    std::function<std::unique_ptr<Socket>()> socketHook;
    std::function<void()> sleepHook;  // told after every sleep, so a target can bound waiting loops
    uint64_t nowMs = 1000000000;
    MwcRandom random;
};

// The services of a fuzz target, made on first use; log lines go to them.
Services& services();
// A front end that shows nothing.
AppHost& host();

}  // namespace fuzz
