#pragma once
// One record per long-running thread, owned by whoever runs the thread and
// outliving it. The owner clears `active` to ask the thread to finish.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct LogSwitches;
struct ThreadRecord;
using ThreadFunc = int (*)(ThreadRecord*);

struct ThreadRecord {
    ThreadRecord() = default;
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;
    // Lets a thread parked on this record go, and waits until it has left.
    ~ThreadRecord();

    std::atomic<bool> active{false};
    ThreadFunc func = nullptr;
    void* data = nullptr;
    // The log gate of the node the thread works for; null: the process's.
    LogSwitches* logGate = nullptr;
    std::mutex lock;
    // A started/entered handshake for owners that wait on `lock`: startThread
    // counts a thread as started before the thread exists, the body counts
    // itself as entered once it holds the lock. Until the two agree, a free lock
    // does not mean the thread is gone: it may not have reached its first step.
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> entered{0};

    // The body's first step.
    void enter()
    {
        lock.lock();
        entered.fetch_add(1, std::memory_order_acq_rel);
    }
    // True when every thread started on the record has entered and let go of it.
    // (A body a test runs by hand enters without being started: not waited for.)
    bool allLeft()
    {
        uint32_t ahead = started.load(std::memory_order_acquire) - entered.load(std::memory_order_acquire);
        if (int32_t(ahead) > 0) return false;
        if (!lock.try_lock()) return false;
        lock.unlock();
        return true;
    }

    // A thread that has run a body of this record may stay parked on it and
    // run the record's next start itself, so a connection slot that serves
    // one connection after another keeps one thread (see runParkedThread).
    struct Parking {
        std::mutex lock;
        std::condition_variable signal;
        bool attached = false;  // a thread runs a body of this record or waits for its next start
        int32_t starts = 0;     // starts handed to the attached thread and not yet begun
        bool closing = false;   // the record is going away
    } parking;
};

// For services that keep threads: true when the record's attached thread
// takes this start; otherwise the record is marked attached and the caller
// starts a new thread that runs runParkedThread (or calls detachThread when it
// cannot start one).
bool handToParkedThread(ThreadRecord* record);
void detachThread(ThreadRecord* record);
// Runs the record's body, then waits on the record for its next start and
// runs that, until the record goes away.
void runParkedThread(ThreadRecord* record);

// Runs the record's body on the calling thread, logging through the record's
// log gate. Whatever the body throws is
// logged and ends that thread alone: a fault in one connection or channel must
// never take the process down. Every startThread counts the record's `started`
// before the thread exists and runs its bodies through this.
int runThreadBody(ThreadRecord* record);

// A thread body's tenure of its owner (a connection slot, a channel): takes the
// record's lock on entry and, on the way out, normal or by an exception, calls
// owner.endThread(), which frees the owner's slot and releases the lock. A body
// that hands its owner to another thread calls handOver() first.
template <typename Owner>
class ThreadGuard {
public:
    explicit ThreadGuard(ThreadRecord* record) : owner(*static_cast<Owner*>(record->data)), held(record)
    {
        record->enter();
    }
    ~ThreadGuard()
    {
        if (held) owner.endThread();
    }
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;

    // The owner stays in use and its lock is released for the thread that takes it over.
    void handOver()
    {
        if (!held) return;
        held->lock.unlock();
        held = nullptr;
    }

    Owner& owner;

private:
    ThreadRecord* held;
};
