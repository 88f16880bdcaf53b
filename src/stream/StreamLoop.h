#pragma once
// The node's stream loop: a few threads (one per processor, at most 16) that
// serve every player and downstream relay once its request is answered and its
// first bytes are out, instead of a thread per connection. Each thread keeps
// its connections in one epoll set and writes the channels' packets to them
// straight from the ring, with the same rules, time-outs, counts and log lines
// as a connection's own thread (SendRules).
//
// A connection waits in one of two ways: for the ring, on its channel's
// waiting list (a new packet wakes each loop thread with readers of that
// channel once, through its event counter, and the thread then serves the
// whole list); or for its socket, which took less than it was offered (the
// epoll set reports when it has room again). Once a second, or when asked, a
// thread looks at every connection's time-outs and stop requests.
//
// Every connection has a light record (StreamRecord) in a table that grows by
// blocks as needed and is never shrunk; the pages and counts read the records
// through StreamRecords. Only the loop thread that serves a connection touches
// its state beyond the record's atomics and labels.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "channel/ChanPacketRing.h"
#include "channel/ChannelTypes.h"
#include "channel/ReaderWakeups.h"
#include "core/Exceptions.h"
#include "core/FixedString.h"
#include "core/ThreadRecord.h"
#include "formats/RequestNotes.h"
#include "servent/Servent.h"
#include "servent/StreamRecord.h"
#include "stream/SendRules.h"
#include "stream/StreamSession.h"

class Channel;
class NodeContext;
class Socket;
class SystemServices;
struct iovec;

// What a stream brings when the loop takes it over.
struct StreamHandoff {
    enum class Kind : uint8_t { raw, meta, relay };

    Kind kind = Kind::raw;
    Channel* channel = nullptr;
    uint32_t pos = 0;  // the next packet number to send
    std::variant<RawRules, MetaRules, std::monostate> rules;  // as kind says
    // A player follows its channel to its end (the ring's generation changes)
    // and then, when the mount it played has a fallback, the next one.
    PreviewTerms preview;
    uint32_t generation = 0;
    FixedString mount;
    ContentType type = ContentType::UNKNOWN;
    // A relay stream ends once the channel's upstream path differs from the one
    // the node it goes to was told (Channel::pathGeneration).
    uint32_t pathGeneration = 0;

    StreamAdmission admission;  // its place under the limits, given back at its end
    Servent::Labels labels;
    uint32_t statusSince = 0;
    RequestOrigin origin;  // named in its error lines
    // The request, for the access line written at its end; none when no line is wanted.
    struct Access {
        std::unique_ptr<RequestNotes> request;
        std::chrono::steady_clock::time_point started;
    } access;
};

class StreamLoop final : public StreamRecords, public ReaderWakeups {
public:
    static constexpr int32_t maxThreads = 16;
    static constexpr int32_t rowsPerBlock = 256;
    static constexpr int32_t maxRows = 65536;
    static constexpr uint32_t writeTimeout = 10;  // seconds a socket may take nothing
    static constexpr int32_t passMs = 1000;        // the longest a thread sleeps
    // A stream behind gets up to this many packets, and about this many bytes, in one write.
    static constexpr uint32_t maxQueued = 15;
    static constexpr uint32_t maxBatchBytes = 256 * 1024;
    // Parts of the packet being filled reach players at most this often, in
    // milliseconds (each part a write to every player would cost far more
    // than the latency it saves); stored packets go out at once.
    static constexpr int32_t defaultLiveCadenceMs = 80;

    explicit StreamLoop(NodeContext& node);
    ~StreamLoop();
    StreamLoop(const StreamLoop&) = delete;
    StreamLoop& operator=(const StreamLoop&) = delete;

    // Starts count threads through startThread; false when not one started.
    bool start(int32_t count);
    // Asks every thread to end; each ends its streams first.
    void stop();
    int32_t threadCount() const { return started; }
    ThreadRecord& threadRecord(int32_t i);

    // Takes over the stream whose connection is socket: true when it did (the
    // socket has given up its handle, and the loop lowers the channel's count
    // and logs the end as the sender would); false when it cannot (not
    // running, no room, a socket without a handle) and the caller serves it.
    bool adopt(StreamHandoff&& stream, Socket& socket);

    void setLiveCadence(int32_t ms) { liveCadence.store(ms, std::memory_order_relaxed); }

    // One pass of thread i: waits at most ms for something to do and does it.
    // The thread body runs passes; tests run them by hand.
    void runPass(int32_t i, int32_t ms);

    // StreamRecords
    int32_t rows() const override;
    const StreamRecord* record(int32_t row) const override;
    void stop(int32_t row) override;
    void abort(int32_t row) override;

    // ReaderWakeups
    void wake(uint64_t threads) override;

private:
    struct Stream;
    struct Thread;
    struct Block;
    struct MetaBlock;

    static int threadMain(ThreadRecord* record);
    Stream& at(int32_t row) const;
    // A free row, under rowsLock; meta: with room for a metadata player's rules.
    int32_t claimRow(bool meta);
    int32_t takeFreeRow();
    MetaRules& metaOf(const Stream& s) const;
    void freeRow(int32_t row);
    void wakeThread(Thread& t);

    void takeArrivals(Thread& t);
    void serveNews(Thread& t);
    // Serves the streams of a waiting list, which is emptied first.
    void serveWaiting(Thread& t, int32_t& head);
    void sweep(Thread& t, uint32_t now);
    void endAll(Thread& t);

    // Sends what it can; returns once the stream waits for its socket or the
    // ring, or has ended.
    void serve(Thread& t, Stream& s);
    // The packet partly sent, on: false when the socket is full.
    bool sendRest(Thread& t, Stream& s);
    // The raw or relay packet partly sent (first), the ones queued behind it
    // and as many more as are whole, in one write: false when the socket is full.
    bool sendBatch(Thread& t, Stream& s, ChanPacketRing::Held&& first);
    // Takes the next whole packet into the queue (or past it, when the rules
    // send nothing of it): false when there is none, or one a take must meet.
    bool queueMore(Stream& s);
    // The stream bytes data[done, len) with their ICY blocks: false when the socket is full.
    bool sendMetaRest(Thread& t, Stream& s, const uint8_t* data, uint32_t len);
    // What has come of the packet being filled, on: false when the socket is full.
    bool sendLive(Thread& t, Stream& s);
    SyncState& syncOf(Stream& s);
    bool previewAllows(const Stream& s) const;
    static void keepMount(Stream& s, const FixedString& mount);
    // The header of a channel a player moved to, on: false when the socket is full.
    bool sendHeaderRest(Stream& s);
    // Takes the next packet, by the stream's rules: one to go on with (sent
    // or not), none yet, or the stream has ended (quietly).
    enum class Take { packet, none, ended };
    Take takePacket(Thread& t, Stream& s);
    // The packet being filled, for a stream with nothing whole to take.
    Take takeLive(Thread& t, Stream& s);
    // A relay stream found that the packet it followed as it was filled is
    // no more: true when it has ended (part of the frame was sent).
    bool brokenFrame(Thread& t, Stream& s);
    // The player's channel ended: on to its mount's fallback, or the end.
    void moveToFallback(Thread& t, Stream& s);
    // Writes what the socket takes of the pieces: the count, or -1 when full.
    int64_t send(Stream& s, const iovec* pieces, int count);
    void waitForRing(Thread& t, Stream& s);
    void watchChannel(Thread& t, Stream& s);
    void unwatchChannel(Thread& t, Stream& s);
    // Ends the stream, logging why as its sender would (nothing: a quiet end).
    void end(Thread& t, Stream& s, const StreamException* why);

    NodeContext& node;
    SystemServices& sys;
    std::array<std::unique_ptr<Thread>, maxThreads> threads;
    int32_t started = 0;
    std::atomic<bool> running{false};
    std::atomic<int32_t> liveCadence{defaultLiveCadenceMs};

    // The records, in blocks made as needed; rows below rowCount exist.
    std::array<std::atomic<Block*>, maxRows / rowsPerBlock> blocks{};
    std::array<std::atomic<MetaBlock*>, maxRows / rowsPerBlock> metaBlocks{};
    std::atomic<int32_t> rowCount{0};
    std::mutex rowsLock;  // claims and frees
    int32_t freeHead = -1;
};
