#pragma once
// Everything the node asks of the operating system apart from file and socket
// input/output proper. The node owns one and hands it to whatever needs it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "core/EventLog.h"
#include "core/StatCounters.h"

class Socket;
struct ThreadRecord;

class SystemServices;

// How outgoing and listening sockets are made (plain TCP, or through a proxy):
// the node installs one, since only the node knows the settings. It counts each
// socket's traffic on the services it is given.
class SocketFactory {
public:
    virtual std::unique_ptr<Socket> makeSocket(SystemServices& counted) = 0;

protected:
    ~SocketFactory() = default;
};

class SystemServices {
public:
    SystemServices();
    virtual ~SystemServices();

    // Not owned; it must outlive every later createSocket. Null: none.
    void setSocketFactory(SocketFactory* factory);
    // Removes factory if it is the one installed (a node going away leaves
    // another's alone).
    void dropSocketFactory(SocketFactory* factory);

    // The virtual slots, in order.
    // A socket from the factory; null without one.
    virtual std::unique_ptr<Socket> createSocket();
    virtual bool startThread(ThreadRecord* record) = 0;
    virtual void sleep(int32_t ms) = 0;
    virtual void postAppMessage(int32_t, int32_t) {}
    virtual uint32_t getTime() = 0;
    virtual uint32_t nextRandom() = 0;
    virtual void openLink(const char* url) = 0;
    virtual void requestExit() = 0;
    virtual bool hasWindow() = 0;
    virtual void openLocalPage(const char* path, int32_t port) = 0;
    virtual void openFile(const char* path) = 0;

    // Waits on signal, with lock held by the caller, until it is notified or ms
    // milliseconds of this clock have passed (spurious wake-ups are possible).
    // Lets waiters sleep instead of polling while keeping their time-outs on
    // the services' clock.
    virtual void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t ms)
    {
        signal.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0));
    }

    // Waits for sock's input (see Socket::waitForInput) on this clock.
    virtual bool waitForInput(Socket& sock, int32_t ms);

    // The processors this process may run on (at least 1), for work split
    // one thread per processor.
    virtual int32_t processorCount();

    EventLog& log() { return *eventLog; }
    StatCounters& stats() { return *counters; }


private:
    std::atomic<SocketFactory*> socketFactory{nullptr};
    std::unique_ptr<EventLog> eventLog;
    std::unique_ptr<StatCounters> counters;
};

// The two-halves multiply-with-carry generator behind nextRandom. Called from
// several threads without a lock; an occasional lost update is acceptable, so
// each word is a relaxed atomic.
class MwcRandom {
public:
    void seed(uint32_t value)
    {
        z.store(value, std::memory_order_relaxed);
        w.store(value, std::memory_order_relaxed);
    }

    uint32_t next()
    {
        uint32_t zz = z.load(std::memory_order_relaxed);
        uint32_t ww = w.load(std::memory_order_relaxed);
        zz = 36969u * (zz & 0xFFFFu) + (zz >> 16);
        ww = 18000u * (ww & 0xFFFFu) + (ww >> 16);
        z.store(zz, std::memory_order_relaxed);
        w.store(ww, std::memory_order_relaxed);
        return (zz << 16) + ww;
    }

private:
    std::atomic<uint32_t> z{0}, w{0};
};
