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
