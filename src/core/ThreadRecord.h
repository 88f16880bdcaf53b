#pragma once
// One record per long-running thread, owned by whoever runs the thread and
// outliving it. The owner clears `active` to ask the thread to finish.

#include <atomic>
#include <mutex>

struct ThreadRecord;
using ThreadFunc = int (*)(ThreadRecord*);

struct ThreadRecord {
    std::atomic<bool> active{false};
    ThreadFunc func = nullptr;
    void* data = nullptr;
    std::mutex lock;
};

// Runs the record's body on the calling thread. Whatever the body throws is
// logged and ends that thread alone: a fault in one connection or channel must
// never take the process down. Every startThread runs its bodies through this.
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
        record->lock.lock();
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
