#include "core/ThreadRecord.h"

#include <chrono>
#include <exception>

#include "core/Log.h"

int runThreadBody(ThreadRecord* record)
{
    LogGateScope gate(record->logGate);
    try {
        return record->func(record);
    } catch (const std::exception& e) {
        logErrorMessage("Thread ended by an error: %s", e.what());
    } catch (...) {
        logErrorMessage("Thread ended by an unknown error");
    }
    return -1;
}

ThreadRecord::~ThreadRecord()
{
    std::unique_lock<std::mutex> guard(parking.lock);
    parking.closing = true;
    parking.signal.notify_all();
    // A parked thread leaves at once. A body still running when its owner
    // goes away is given a while to end, so the record outlives the thread
    // on it; a shutdown never hangs on one that does not end.
    parking.signal.wait_for(guard, std::chrono::seconds(10), [this] { return !parking.attached; });
}

bool handToParkedThread(ThreadRecord* record)
{
    {
        std::lock_guard<std::mutex> guard(record->parking.lock);
        if (!record->parking.attached) {
            record->parking.attached = true;
            return false;
        }
        ++record->parking.starts;
    }
    // After the lock is let go, so the woken thread does not wake only to
    // wait for it. The owner keeps the record alive meanwhile.
    record->parking.signal.notify_all();
    return true;
}

void detachThread(ThreadRecord* record)
{
    std::lock_guard<std::mutex> guard(record->parking.lock);
    record->parking.attached = false;
    record->parking.signal.notify_all();
}

void runParkedThread(ThreadRecord* record)
{
    ThreadRecord::Parking& parking = record->parking;
    for (;;) {
        runThreadBody(record);
        std::unique_lock<std::mutex> guard(parking.lock);
        parking.signal.wait(guard, [&] { return parking.starts > 0 || parking.closing; });
        if (parking.starts == 0) {
            // Notified under the lock: once the destructor sees this, the
            // thread touches the record no more.
            parking.attached = false;
            parking.signal.notify_all();
            return;
        }
        --parking.starts;
    }
}
