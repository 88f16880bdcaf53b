#pragma once
// A stream served without a slot of its own: a player or a downstream relay
// the node's stream loop took over once its request was answered. Such a
// connection holds a light record instead of a slot and a thread, so the slots
// (maxServents) stay for peers, admin pages and encoders, while streams are
// bounded by maxStreams and memory. The record is what the pages, the counts
// and the stop commands see of it, as they see a slot of type STREAM.
//
// Whoever serves the stream writes the record; any thread reads it. The
// numbers are atomics; the labels are set once when the stream comes and read
// under the record's own lock, the position (sendPos) with them, as a slot's.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "servent/Servent.h"

class StreamRecord {
public:
    // In use while it carries a stream; the owner sets it last when it takes
    // the record and clears it last when the stream has ended.
    std::atomic<bool> inUse{false};
    // Cleared to ask the stream to end, as a slot's thread.active.
    std::atomic<bool> active{false};
    std::atomic<int32_t> status{Servent::statusNone};
    std::atomic<uint32_t> statusSince{0};
    std::atomic<int32_t> sendPos{0};  // the next packet number, as the connections page shows it
    std::atomic<uint32_t> bytesOutPerSec{0};

    HostAddr remoteHost() const { return remote.load(); }
    void setRemote(const HostAddr& host) { remote.store(host); }

    Servent::Labels labels() const
    {
        Servent::Labels copy;
        {
            std::lock_guard<std::mutex> guard(labelLock);
            copy = shown;
        }
        copy.sendPos = sendPos.load(std::memory_order_relaxed);
        return copy;
    }
    void setLabels(const Servent::Labels& labels)
    {
        std::lock_guard<std::mutex> guard(labelLock);
        shown = labels;
    }

private:
    SharedHostAddr remote;
    mutable std::mutex labelLock;
    Servent::Labels shown;
};

// The records of the streams served without a slot, numbered from 0, as the
// slot table counts them and the pages list them (after the slots).
class StreamRecords {
public:
    // Rows that may hold a stream; a row beyond never did.
    virtual int32_t rows() const = 0;
    // The record of that row, null for a row never used.
    virtual const StreamRecord* record(int32_t row) const = 0;
    // Asks the stream of that row to end, as clearing a slot's thread.active
    // does; abort also interrupts its connection, as Servent::abort.
    virtual void stop(int32_t row) = 0;
    virtual void abort(int32_t row) = 0;

protected:
    ~StreamRecords() = default;
};
