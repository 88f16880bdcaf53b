#include "stream/StreamLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/StatCounters.h"
#include "core/SystemServices.h"
#include "servent/AccessLog.h"
#include "servent/NodeContext.h"
#include "settings/MountSettings.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr uint32_t wakeMark = 0xFFFFFFFFu;  // the epoll tag of a thread's own event counter
constexpr int eventsPerWait = 64;
constexpr int32_t none = -1;

}  // namespace

// ---- What the loop keeps ----------------------------------------------------------------

struct StreamLoop::Stream : StreamRecord {
    int32_t row = none;  // its own, for the lists
    int handle = -1;
    Channel* channel = nullptr;
    StreamHandoff::Kind kind = StreamHandoff::Kind::raw;
    // The loop thread serving it; read by the stop commands of other threads.
    std::atomic<int32_t> owner{0};
    // Asked by another thread to shut its connection (abort), which its own thread does.
    std::atomic<bool> shutAsked{false};
    bool blocked = false;  // the socket took less than offered: its room is awaited
    bool waiting = false;  // on its channel's waiting list
    bool watched = false;  // counted in its channel's watch on the owner
    bool localTraffic = false;
    int32_t nextFree = none;                   // free rows, and arrivals not yet taken
    int32_t prevAll = none, nextAll = none;    // the owner's streams
    int32_t prevWait = none, nextWait = none;  // its channel's waiting list on the owner

    uint32_t pos = 0;  // the next packet number to take
    // The packet partly sent: its number and the bytes of its output sent.
    bool midPacket = false;
    uint32_t current = 0;
    uint32_t done = 0;
    // Whole packets taken after current (counted by the rules already) and
    // not out yet: a stream that is behind gets several in one write.
    std::array<uint32_t, maxQueued> queued{};
    uint32_t queuedCount = 0;
    // A player follows the DATA packet the source is filling (live: the
    // packet partly sent is that fill, done its bytes sent), by its fill; the
    // SYNC rule was decided as its first bytes came (liveSends).
    bool live = false;
    uint32_t liveFill = 0;
    bool liveSends = false;
    // An ICY block due within it: its length and the bytes of it sent.
    uint32_t blockLen = 0;
    uint32_t blockDone = 0;
    // The header of a channel moved to: its number in the ring, length, bytes sent.
    bool sendingHeader = false;
    uint32_t headerPos = 0, headerLen = 0, headerDone = 0;
    // Services-clock seconds: since when it waits for the ring at waitPos,
    // or since its socket last took anything.
    uint32_t since = 0;
    uint32_t waitPos = 0;
    bool hasWaitPos = false;

    RawRules raw;  // a raw player's; a metadata player's rules are in the meta table
    // The preview terms but the client, which is the record's remote end.
    bool previewNodeAgent = false;
    uint32_t previewStart = 0;
    uint32_t generation = 0;
    // The mount it plays, for a fallback; no fallback can name a longer one.
    char mount[MountEntry::textCapacity] = {};
    ContentType type = ContentType::UNKNOWN;
    uint32_t pathGeneration = 0;
    StreamAdmission admission;
    RequestOrigin origin;

    // The connection's traffic: its rate (as a socket counts it), and for
    // the access line the first bytes and the total sent.
    SystemServices* counted = nullptr;
    uint32_t totalOut = 0, lastOut = 0, lastUpdate = 0;
    std::array<char, 16> opening{};
    uint64_t sent = 0;
    StreamHandoff::Access access;
};

struct StreamLoop::Block {
    std::array<Stream, rowsPerBlock> rows;
};

// The rules of metadata players, beside the records of a block: only a
// block that has carried one has them.
struct StreamLoop::MetaBlock {
    std::array<MetaRules, rowsPerBlock> rows;
};

struct StreamLoop::Thread {
    struct Watch {
        Channel* channel = nullptr;
        int32_t streams = 0;
        // Players and relay streams wait on lists of their own: relay
        // streams are few, and get every part of a packet as it comes.
        int32_t waitingHead = none;
        int32_t relaysWaitingHead = none;
        // The ring when the players' list was last served: its changes,
        // next number and resets, and when (steady milliseconds); the
        // changes when the relay streams' was.
        uint32_t seen = 0;
        uint32_t seenNext = 0;
        uint32_t seenGeneration = 0;
        int64_t servedAt = 0;
        uint32_t relaysSeen = 0;

        int32_t& waitingOf(const Stream& s)
        {
            return s.kind == StreamHandoff::Kind::relay ? relaysWaitingHead : waitingHead;
        }
    };

    // Lets ThreadGuard end the thread's tenure of its record.
    void endThread() { record.lock.unlock(); }

    Watch* watchOf(Channel* channel)
    {
        for (Watch& w : watches)
            if (w.streams > 0 && w.channel == channel) return &w;
        for (Watch& w : watches)
            if (w.streams == 0) {
                w = Watch{};
                w.channel = channel;
                return &w;
            }
        return nullptr;
    }

    StreamLoop* loop = nullptr;
    int32_t index = 0;
    ThreadRecord record;
    int events = -1;     // the epoll set
    int wakeEvent = -1;  // its event counter
    std::atomic<int32_t> streams{0};
    std::atomic<bool> sweepAsked{false};
    std::mutex arrivalsLock;
    int32_t arrivals = none;  // rows handed over, not yet taken in
    int32_t allHead = none;
    std::array<Watch, ChannelManager::channelSlots> watches;
    uint32_t lastSweep = 0;
    // When parts held back by the live cadence are due (steady milliseconds), 0: none.
    int64_t newsDue = 0;
    // Scratch for one ICY block at a time.
    uint8_t block[IcyMetadata::blockCapacity];
};

// ---- Set-up ------------------------------------------------------------------------------

StreamLoop::StreamLoop(NodeContext& context) : node(context), sys(context.sys) {}

StreamLoop::~StreamLoop()
{
    for (std::unique_ptr<Thread>& t : threads) {
        if (!t) continue;
        if (t->events >= 0) ::close(t->events);
        if (t->wakeEvent >= 0) ::close(t->wakeEvent);
    }
    for (std::atomic<Block*>& b : blocks) delete b.load();
    for (std::atomic<MetaBlock*>& b : metaBlocks) delete b.load();
}

bool StreamLoop::start(int32_t count)
{
    count = std::clamp(count, 1, maxThreads);
    for (int32_t i = started; i < count; ++i) {
        auto t = std::make_unique<Thread>();
        t->loop = this;
        t->index = i;
        t->events = ::epoll_create1(EPOLL_CLOEXEC);
        t->wakeEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.u32 = wakeMark;
        if (t->events < 0 || t->wakeEvent < 0 || ::epoll_ctl(t->events, EPOLL_CTL_ADD, t->wakeEvent, &watch) < 0) {
            if (t->events >= 0) ::close(t->events);
            if (t->wakeEvent >= 0) ::close(t->wakeEvent);
            break;
        }
        t->record.data = t.get();
        t->record.func = threadMain;
        Thread& made = *t;
        threads[size_t(i)] = std::move(t);
        if (!sys.startThread(&made.record)) {
            threads[size_t(i)].reset();
            break;
        }
        started = i + 1;
    }
    running.store(started > 0, std::memory_order_release);
    return started > 0;
}

void StreamLoop::stop()
{
    running.store(false, std::memory_order_release);
    for (int32_t i = 0; i < started; ++i) {
        threads[size_t(i)]->record.active = false;
        wakeThread(*threads[size_t(i)]);
    }
}

ThreadRecord& StreamLoop::threadRecord(int32_t i) { return threads[size_t(i)]->record; }

int StreamLoop::threadMain(ThreadRecord* record)
{
    ThreadGuard<Thread> guard(record);
    Thread& t = guard.owner;
    while (t.record.active.load(std::memory_order_relaxed)) t.loop->runPass(t.index, passMs);
    t.loop->endAll(t);
    return 0;
}

void StreamLoop::wakeThread(Thread& t)
{
    const uint64_t one = 1;
    ssize_t put = ::write(t.wakeEvent, &one, sizeof one);
    (void)put;  // a full counter is still a pending wake
}

void StreamLoop::wake(uint64_t which)
{
    for (int32_t i = 0; i < started && which; ++i, which >>= 1)
        if (which & 1) wakeThread(*threads[size_t(i)]);
}

// ---- Records -----------------------------------------------------------------------------

StreamLoop::Stream& StreamLoop::at(int32_t row) const
{
    Block* b = blocks[size_t(row / rowsPerBlock)].load(std::memory_order_acquire);
    return b->rows[size_t(row % rowsPerBlock)];
}

int32_t StreamLoop::rows() const { return rowCount.load(std::memory_order_acquire); }

const StreamRecord* StreamLoop::record(int32_t row) const
{
    if (row < 0 || row >= rows()) return nullptr;
    return &at(row);
}

int32_t StreamLoop::claimRow(bool meta)
{
    std::lock_guard<std::mutex> guard(rowsLock);
    const int32_t row = takeFreeRow();
    if (row != none && meta && !metaBlocks[size_t(row / rowsPerBlock)].load(std::memory_order_relaxed))
        metaBlocks[size_t(row / rowsPerBlock)].store(new MetaBlock, std::memory_order_release);
    return row;
}

int32_t StreamLoop::takeFreeRow()
{
    if (freeHead == none) {
        const int32_t first = rowCount.load(std::memory_order_relaxed);
        if (first >= maxRows) return none;
        // A block once made stays: its rows are reused, and the pages may be reading them.
        blocks[size_t(first / rowsPerBlock)].store(new Block, std::memory_order_release);
        for (int32_t i = first + rowsPerBlock - 1; i >= first; --i) {
            at(i).row = i;
            at(i).nextFree = freeHead;
            freeHead = i;
        }
        rowCount.store(first + rowsPerBlock, std::memory_order_release);
    }
    const int32_t row = freeHead;
    freeHead = at(row).nextFree;
    at(row).nextFree = none;
    return row;
}

void StreamLoop::freeRow(int32_t row)
{
    std::lock_guard<std::mutex> guard(rowsLock);
    at(row).nextFree = freeHead;
    freeHead = row;
}

void StreamLoop::stop(int32_t row)
{
    if (row < 0 || row >= rows()) return;
    Stream& s = at(row);
    if (!s.inUse.load(std::memory_order_acquire)) return;
    s.active.store(false, std::memory_order_relaxed);
    // Its thread looks at once rather than at its next second.
    Thread& t = *threads[size_t(s.owner.load(std::memory_order_relaxed))];
    t.sweepAsked.store(true, std::memory_order_release);
    wakeThread(t);
}

void StreamLoop::abort(int32_t row)
{
    if (row < 0 || row >= rows()) return;
    Stream& s = at(row);
    if (!s.inUse.load(std::memory_order_acquire)) return;
    // As a slot's abort: the connection is shut, so a write in progress
    // fails. By its own thread, which alone may use the handle: it may be
    // closed and its number reused at any moment.
    s.shutAsked.store(true, std::memory_order_relaxed);
    stop(row);
}

// ---- Taking a stream over ------------------------------------------------------------------

bool StreamLoop::adopt(StreamHandoff&& stream, Socket& socket)
{
    if (!running.load(std::memory_order_acquire) || started == 0) return false;
    const int32_t row = claimRow(stream.kind == StreamHandoff::Kind::meta);
    if (row == none) return false;
    const int handle = socket.releaseHandle();
    if (handle < 0) {
        freeRow(row);
        return false;
    }
    Stream& s = at(row);
    // The least busy thread; a count read a moment late only makes it a little less even.
    int32_t owner = 0;
    for (int32_t i = 1; i < started; ++i)
        if (threads[size_t(i)]->streams.load(std::memory_order_relaxed) <
            threads[size_t(owner)]->streams.load(std::memory_order_relaxed))
            owner = i;
    Thread& t = *threads[size_t(owner)];

    s.handle = handle;
    s.channel = stream.channel;
    s.kind = stream.kind;
    s.owner.store(owner, std::memory_order_relaxed);
    s.shutAsked.store(false, std::memory_order_relaxed);
    s.blocked = s.waiting = s.watched = s.midPacket = s.sendingHeader = s.hasWaitPos = false;
    s.live = s.liveSends = false;
    s.liveFill = 0;
    s.queuedCount = 0;
    s.prevAll = s.nextAll = s.prevWait = s.nextWait = none;
    s.pos = stream.pos;
    s.current = s.done = s.blockLen = s.blockDone = 0;
    s.since = sys.getTime();
    if (RawRules* raw = std::get_if<RawRules>(&stream.rules)) s.raw = *raw;
    if (MetaRules* meta = std::get_if<MetaRules>(&stream.rules)) metaOf(s) = std::move(*meta);
    s.previewNodeAgent = stream.preview.nodeAgent;
    s.previewStart = stream.preview.startTime;
    s.generation = stream.generation;
    keepMount(s, stream.mount);
    s.type = stream.type;
    s.pathGeneration = stream.pathGeneration;
    s.admission = std::move(stream.admission);
    s.origin = stream.origin;
    s.access = std::move(stream.access);
    s.localTraffic = socket.host.isLocalTraffic();
    s.counted = socket.counted;
    s.totalOut = socket.totalBytesOut;
    s.lastOut = socket.lastBytesOut;
    s.lastUpdate = socket.lastUpdate;
    const std::string_view opening = socket.sentStart();
    s.opening.fill(0);
    std::copy_n(opening.data(), std::min(opening.size(), s.opening.size()), s.opening.data());
    s.sent = socket.sentTotal();
    s.bytesOutPerSec.store(socket.bytesOutPerSec.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.setRemote(socket.host);
    s.setLabels(stream.labels);
    s.sendPos.store(int32_t(stream.pos), std::memory_order_relaxed);
    s.status.store(Servent::statusConnected, std::memory_order_relaxed);
    s.statusSince.store(stream.statusSince, std::memory_order_relaxed);
    s.active.store(true, std::memory_order_relaxed);
    s.inUse.store(true, std::memory_order_release);
    t.streams.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(t.arrivalsLock);
        s.nextFree = t.arrivals;
        t.arrivals = row;
    }
    wakeThread(t);
    return true;
}

void StreamLoop::takeArrivals(Thread& t)
{
    int32_t row;
    {
        std::lock_guard<std::mutex> guard(t.arrivalsLock);
        row = t.arrivals;
        t.arrivals = none;
    }
    while (row != none) {
        Stream& s = at(row);
        const int32_t next = s.nextFree;
        s.nextFree = none;
        s.nextAll = t.allHead;
        if (t.allHead != none) at(t.allHead).prevAll = row;
        t.allHead = row;
        epoll_event watch{};
        // Edge-triggered: a socket is only ever written until it is full, and
        // then its room is awaited; one with room says nothing.
        watch.events = EPOLLOUT | EPOLLET;
        watch.data.u32 = uint32_t(row);
        if (::epoll_ctl(t.events, EPOLL_CTL_ADD, s.handle, &watch) < 0) {
            const StreamException failed("Too many streams");
            end(t, s, &failed);
        } else {
            watchChannel(t, s);
            serve(t, s);
        }
        row = next;
    }
}

void StreamLoop::watchChannel(Thread& t, Stream& s)
{
    Thread::Watch* w = t.watchOf(s.channel);
    if (w->streams++ == 0) {
        w->seen = w->relaysSeen = s.channel->packets.changes();
        w->seenNext = s.channel->packets.nextNumber();
        w->seenGeneration = s.channel->packets.generation();
        s.channel->packets.watch(uint32_t(t.index));
    }
    s.watched = true;
}

void StreamLoop::unwatchChannel(Thread& t, Stream& s)
{
    if (!s.watched) return;
    Thread::Watch* w = t.watchOf(s.channel);
    if (s.waiting) {
        if (s.prevWait != none)
            at(s.prevWait).nextWait = s.nextWait;
        else
            w->waitingOf(s) = s.nextWait;
        if (s.nextWait != none) at(s.nextWait).prevWait = s.prevWait;
        s.prevWait = s.nextWait = none;
        s.waiting = false;
    }
    if (--w->streams == 0) s.channel->packets.unwatch(uint32_t(t.index));
    s.watched = false;
}

// ---- A pass ------------------------------------------------------------------------------

void StreamLoop::runPass(int32_t i, int32_t ms)
{
    Thread& t = *threads[size_t(i)];
    epoll_event happened[eventsPerWait];
    if (t.newsDue) ms = int32_t(std::clamp<int64_t>(t.newsDue - steadyMs(), 0, ms));
    int n;
    do {
        n = ::epoll_wait(t.events, happened, eventsPerWait, ms);
    } while (n < 0 && errno == EINTR);
    bool woken = false;
    for (int e = 0; e < n; ++e) {
        const uint32_t tag = happened[e].data.u32;
        if (tag == wakeMark) {
            woken = true;
            continue;
        }
        Stream& s = at(int32_t(tag));
        // Room again (or the connection failed, which the next write shows).
        if (s.inUse.load(std::memory_order_relaxed) && s.owner.load(std::memory_order_relaxed) == t.index && s.blocked) {
            s.blocked = false;
            serve(t, s);
        }
    }
    if (woken) {
        uint64_t count = 0;
        ssize_t got = ::read(t.wakeEvent, &count, sizeof count);
        (void)got;  // emptied; what follows looks at everything the wake may be for
        takeArrivals(t);
    }
    if (woken || (t.newsDue && steadyMs() >= t.newsDue)) serveNews(t);
    const uint32_t now = sys.getTime();
    if (now != t.lastSweep || t.sweepAsked.exchange(false, std::memory_order_acq_rel)) {
        t.lastSweep = now;
        sweep(t, now);
    }
}

void StreamLoop::serveNews(Thread& t)
{
    const int64_t now = steadyMs();
    const int64_t cadence = liveCadence.load(std::memory_order_relaxed);
    t.newsDue = 0;
    for (Thread::Watch& w : t.watches) {
        if (w.streams == 0) continue;
        // A packet stored, a part of one added, a reset (the channel has ended).
        ChanPacketRing& ring = w.channel->packets;
        const uint32_t changes = ring.changes();
        // Relay streams: at every change.
        if (w.relaysWaitingHead != none && changes != w.relaysSeen) {
            w.relaysSeen = changes;
            serveWaiting(t, w.relaysWaitingHead);
        }
        if (w.waitingHead == none || changes == w.seen) continue;
        const uint32_t next = ring.nextNumber();
        const uint32_t generation = ring.generation();
        // Parts of the packet being filled go out at most once a cadence:
        // every part a write to every player would cost more than it brings.
        // A packet stored, or a reset, goes out at once.
        const bool partsOnly = next == w.seenNext && generation == w.seenGeneration;
        if (partsOnly && now - w.servedAt < cadence) {
            const int64_t due = w.servedAt + cadence;
            if (!t.newsDue || due < t.newsDue) t.newsDue = due;
            continue;
        }
        w.seen = changes;
        w.seenNext = next;
        w.seenGeneration = generation;
        w.servedAt = now;
        serveWaiting(t, w.waitingHead);
    }
}

void StreamLoop::serveWaiting(Thread& t, int32_t& head)
{
    // Taken off first: a stream that finds nothing again goes back on for
    // the next news.
    int32_t row = head;
    head = none;
    while (row != none) {
        Stream& s = at(row);
        row = s.nextWait;
        s.prevWait = s.nextWait = none;
        s.waiting = false;
        serve(t, s);
    }
}

void StreamLoop::sweep(Thread& t, uint32_t now)
{
    int32_t row = t.allHead;
    while (row != none) {
        Stream& s = at(row);
        row = s.nextAll;  // s may end here
        if (s.shutAsked.exchange(false, std::memory_order_relaxed)) {
            ::shutdown(s.handle, SHUT_RDWR);
            // A write it was in the middle of fails now, as on a slot's thread.
            if (s.blocked) {
                s.blocked = false;
                serve(t, s);
                continue;
            }
        }
        if (s.blocked) {
            if (now - s.since > writeTimeout) {
                const TimeoutException late("Timeout");
                end(t, s, &late);
            }
        } else if (s.waiting) {
            // As a reader of the ring: stopped within a second, or given up after its time-out.
            if (!s.active.load(std::memory_order_relaxed)) {
                const StreamException stopped("Reader stopped");
                end(t, s, &stopped);
            } else if (now - s.since > ChanPacketRing::readTimeout) {
                const TimeoutException late("Timeout");
                end(t, s, &late);
            }
        }
    }
}

void StreamLoop::endAll(Thread& t)
{
    takeArrivals(t);
    const StreamException stopped("Reader stopped");
    while (t.allHead != none) end(t, at(t.allHead), &stopped);
}

// ---- Serving one stream ------------------------------------------------------------------

void StreamLoop::serve(Thread& t, Stream& s)
{
    try {
        for (;;) {
            if (s.sendingHeader) {
                if (!sendHeaderRest(s)) return;
                continue;
            }
            if (s.midPacket) {
                if (!sendRest(t, s)) return;
                continue;
            }
            if (!s.active.load(std::memory_order_relaxed)) {
                end(t, s, nullptr);
                return;
            }
            switch (takePacket(t, s)) {
            case Take::packet:
                break;
            case Take::none:
                waitForRing(t, s);
                return;
            case Take::ended:
                return;
            }
        }
    } catch (const StreamException& e) {
        end(t, s, &e);
    }
}

StreamLoop::Take StreamLoop::takePacket(Thread& t, Stream& s)
{
    const bool player = s.kind != StreamHandoff::Kind::relay;
    if (player && !previewAllows(s)) throw StreamException("Preview time limit reached");
    Channel& channel = *s.channel;
    if (channel.getRole() == ChannelRole::FREE) {
        if (!player) throw StreamException("Channel closed");
        moveToFallback(t, s);
        return Take::packet;
    }
    // The node a relay stream goes to was told a path that has changed since.
    if (!player && channel.pathGeneration.load(std::memory_order_relaxed) != s.pathGeneration) {
        logDebugMessage("Velmoray stream ended: the channel's upstream changed");
        end(t, s, nullptr);
        return Take::ended;
    }
    uint32_t pos = s.pos;
    ChanPacketRing::Held packet;
    const bool held = channel.packets.hold(pos, packet);
    // Looked at after the hold too: a packet held across a reset may be the next channel's.
    if (player && channel.packets.generation() != s.generation) {
        moveToFallback(t, s);
        return Take::packet;
    }
    if (!held) return takeLive(t, s);
    if (!player && s.liveFill != 0 && packet.fill != s.liveFill && brokenFrame(t, s)) return Take::ended;
    const uint32_t asked = s.pos;
    s.pos = packet.number + 1;
    s.sendPos.store(int32_t(s.pos), std::memory_order_relaxed);
    s.hasWaitPos = false;
    if (packet.fill != 0 && packet.fill == s.liveFill) {
        // The packet followed while it was filled, now whole: its rest, by the
        // decision taken at its first bytes (a relay stream takes every packet).
        s.liveFill = 0;
        if (!player) {
            s.midPacket = true;
            s.current = packet.number;
        } else if (s.liveSends) {
            s.midPacket = true;
            s.current = packet.number;
            if (s.kind == StreamHandoff::Kind::raw) syncOf(s).endPacket();
        } else {
            if (s.kind == StreamHandoff::Kind::raw)
                s.raw.heldBack();
            else
                metaOf(s).heldBack();
            syncOf(s).endPacket();
        }
        return Take::packet;
    }

    bool sends = false;
    switch (s.kind) {
    case StreamHandoff::Kind::raw: {
        // Counted as it is taken: one that goes out resets the count first.
        RawRules& rules = s.raw;
        sends = rules.sends(packet.type, packet.data, packet.len, packet.number);
        rules.sync.endPacket();
        break;
    }
    case StreamHandoff::Kind::meta: {
        MetaRules& rules = metaOf(s);
        sends = rules.sends(packet.type, packet.data, packet.len);
        if (!sends) rules.sync.endPacket();
        break;
    }
    case StreamHandoff::Kind::relay:
        if (s.pos - asked > 1) logDebugMessage("sendChannel skip: %d", int(s.pos - asked));
        sends = true;
        break;
    }
    if (sends) {
        s.midPacket = true;
        s.current = packet.number;
        s.done = 0;
    }
    return Take::packet;
}

bool StreamLoop::previewAllows(const Stream& s) const
{
    PreviewTerms terms;
    terms.client = s.remoteHost();
    terms.nodeAgent = s.previewNodeAgent;
    terms.startTime = s.previewStart;
    return terms.allows(node.settings, node.state, sys.getTime());
}

void StreamLoop::keepMount(Stream& s, const FixedString& mount)
{
    const size_t length = std::strlen(mount.text());
    const size_t kept = length < sizeof s.mount ? length : 0;
    std::memcpy(s.mount, mount.text(), kept);
    s.mount[kept] = 0;
}

StreamLoop::Take StreamLoop::takeLive(Thread& t, Stream& s)
{
    ChanPacketRing::Held part;
    if (!s.channel->packets.holdPartial(s.pos, part)) return Take::none;
    const bool relay = s.kind == StreamHandoff::Kind::relay;
    if (part.fill != s.liveFill) {
        if (relay && s.liveFill != 0 && brokenFrame(t, s)) return Take::ended;
        // A new fill: the SYNC rule is decided now, for the whole packet.
        s.liveFill = part.fill;
        switch (s.kind) {
        case StreamHandoff::Kind::raw:
            s.liveSends = s.raw.takesData();
            break;
        case StreamHandoff::Kind::meta:
            s.liveSends = metaOf(s).takesData();
            break;
        case StreamHandoff::Kind::relay:
            s.liveSends = true;
            break;
        }
        s.done = 0;
    }
    // A relay stream sends the packet's frame head before its first byte.
    const uint32_t output = relay ? ChanPacketWire::headerSize + part.len : part.len;
    if (!s.liveSends || output <= s.done) return Take::none;
    s.midPacket = true;
    s.live = true;
    return Take::packet;
}

bool StreamLoop::brokenFrame(Thread& t, Stream& s)
{
    // The packet this relay stream followed as it was filled was dropped
    // (its upstream failed inside it and the next did not bring it again):
    // with part of its frame sent, the stream cannot go on; the node it goes
    // to asks again. With none sent, it goes on with what came instead.
    s.liveFill = 0;
    if (s.done == 0) return false;
    logDebugMessage("Velmoray stream ended: the packet it was sending was cut off upstream");
    end(t, s, nullptr);
    return true;
}

SyncState& StreamLoop::syncOf(Stream& s)
{
    if (s.kind == StreamHandoff::Kind::raw) return s.raw.sync;
    return metaOf(s).sync;
}

MetaRules& StreamLoop::metaOf(const Stream& s) const
{
    return metaBlocks[size_t(s.row / rowsPerBlock)].load(std::memory_order_acquire)->rows[size_t(s.row % rowsPerBlock)];
}

void StreamLoop::moveToFallback(Thread& t, Stream& s)
{
    char target[MountEntry::textCapacity];
    FixedString mount;
    mount.set(s.mount, StringKind::Plain);
    Channel* next = fallbackChannel(node, mount, s.type, target, sizeof target);
    if (!next) throw ChannelEndedException();
    logChannelMessage("Stream moved from %s to fallback %s", mount.text(), target);
    // The ended channel's count went back to 0 with its slot.
    unwatchChannel(t, s);
    s.channel = next;
    next->listeners.fetch_add(1, std::memory_order_relaxed);
    next->wakeRelays();
    watchChannel(t, s);
    s.generation = next->packets.generation();
    keepMount(s, next->mountCopy());
    s.type = next->readInfo([](const ChannelInfo& info) { return info.contentType; });
    // As a player joining: the stream header first, then playerBacklog
    // seconds behind the newest packet; the SYNC numbering starts again, a
    // metadata interval goes on.
    const uint32_t len =
        next->headerPacket.read([&](const uint8_t*, uint32_t length, uint32_t number) {
            s.headerPos = number;
            return std::min(length, HeaderBlock::capacity);
        });
    s.sendingHeader = len > 0;
    s.headerLen = len;
    s.headerDone = 0;
    if (len > 0) logDebugMessage("Send %d bytes header ", int(len));
    const uint32_t header = len > 0 ? s.headerPos : 0;
    const uint32_t floor = std::max(len > 0 ? header + 1 : 0, next->freshFrom.load(std::memory_order_relaxed));
    s.pos = playerStart(node, *next, floor);
    s.sendPos.store(int32_t(s.pos), std::memory_order_relaxed);
    s.midPacket = s.live = false;
    s.liveFill = 0;
    s.queuedCount = 0;
    s.blockLen = s.blockDone = 0;
    if (s.kind == StreamHandoff::Kind::raw) {
        s.raw = RawRules{};
        s.raw.headerNumber = header;
    } else {
        metaOf(s).sync = SyncState{};
    }
}

bool StreamLoop::sendHeaderRest(Stream& s)
{
    // Sent from the block itself, under its lock for as long as a send that
    // does not wait; a header that changed meanwhile cannot be finished.
    int64_t sent = 0;
    const bool same = s.channel->headerPacket.read([&](const uint8_t* data, uint32_t len, uint32_t number) {
        if (number != s.headerPos || std::min(len, HeaderBlock::capacity) != s.headerLen) return false;
        iovec rest{const_cast<uint8_t*>(data) + s.headerDone, s.headerLen - s.headerDone};
        sent = send(s, &rest, 1);
        return true;
    });
    if (!same) throw ChannelEndedException();
    if (sent < 0) return false;
    s.headerDone += uint32_t(sent);
    if (s.headerDone == s.headerLen) s.sendingHeader = false;
    return true;
}

bool StreamLoop::sendRest(Thread& t, Stream& s)
{
    if (s.live) return sendLive(t, s);
    // The packet is held again for each send: between sends it may leave the
    // ring, and a hold taken across waits would hold up the writer.
    uint32_t pos = s.current;
    ChanPacketRing::Held packet;
    if (!s.channel->packets.hold(pos, packet) || packet.number != s.current) {
        // Overtaken while the socket was full: its rest is gone. A relay's
        // framing cannot go on without it; a player goes on with the next packet.
        if (s.kind == StreamHandoff::Kind::relay) throw StreamException("Fell behind");
        s.midPacket = false;
        s.queuedCount = 0;  // older still
        s.blockLen = s.blockDone = 0;
        return true;
    }
    if (s.kind == StreamHandoff::Kind::meta) {
        if (!sendMetaRest(t, s, packet.data, packet.len)) return false;
        s.midPacket = false;
        metaOf(s).sync.endPacket();
        return true;
    }
    return sendBatch(t, s, std::move(packet));
}

bool StreamLoop::queueMore(Stream& s)
{
    // The checks a take makes; any that would not pass stops the batch there,
    // and the next take meets it in turn.
    Channel& channel = *s.channel;
    if (channel.getRole() == ChannelRole::FREE) return false;
    if (s.kind == StreamHandoff::Kind::relay) {
        if (channel.pathGeneration.load(std::memory_order_relaxed) != s.pathGeneration) return false;
    } else {
        if (!previewAllows(s)) return false;
        if (channel.packets.generation() != s.generation) return false;
        // The one that would end the stream is the take's.
        if (syncOf(s).syncWaits + 1 > maxSyncWaits) return false;
    }
    uint32_t pos = s.pos;
    ChanPacketRing::Held packet;
    if (!channel.packets.hold(pos, packet)) return false;
    // One followed as it was filled goes on as a take decides, and so does
    // whatever a relay stream finds after one.
    if (s.liveFill != 0 && (s.kind == StreamHandoff::Kind::relay || packet.fill == s.liveFill)) return false;
    const uint32_t asked = s.pos;
    s.pos = packet.number + 1;
    s.sendPos.store(int32_t(s.pos), std::memory_order_relaxed);
    s.hasWaitPos = false;
    bool sends = true;
    if (s.kind == StreamHandoff::Kind::relay) {
        if (s.pos - asked > 1) logDebugMessage("sendChannel skip: %d", int(s.pos - asked));
    } else {
        RawRules& rules = s.raw;
        sends = rules.sends(packet.type, packet.data, packet.len, packet.number);
        rules.sync.endPacket();
    }
    if (sends) s.queued[s.queuedCount++] = packet.number;
    return true;
}

bool StreamLoop::sendBatch(Thread& t, Stream& s, ChanPacketRing::Held&& first)
{
    (void)t;
    // The packet partly sent, the packets queued behind it, and as many more
    // as the ring holds: one write, straight from where they are stored.
    const uint32_t framing = s.kind == StreamHandoff::Kind::relay ? ChanPacketWire::headerSize : 0;
    std::array<ChanPacketRing::Held, maxQueued + 1> held;
    held[0] = std::move(first);
    uint32_t count = 1;
    uint32_t bytes = framing + held[0].len - s.done;
    for (uint32_t q = 0; q < s.queuedCount;) {
        uint32_t pos = s.queued[q];
        if (!s.channel->packets.hold(pos, held[count]) || held[count].number != s.queued[q]) {
            // Left the ring while queued: as with the packet partly sent.
            if (s.kind == StreamHandoff::Kind::relay) throw StreamException("Fell behind");
            std::copy(s.queued.begin() + q + 1, s.queued.begin() + s.queuedCount, s.queued.begin() + q);
            --s.queuedCount;
            continue;
        }
        bytes += framing + held[count].len;
        ++count;
        ++q;
    }
    while (s.queuedCount < maxQueued && bytes < maxBatchBytes) {
        const uint32_t before = s.queuedCount;
        if (!queueMore(s)) break;
        if (s.queuedCount == before) continue;  // taken, nothing to send
        uint32_t pos = s.queued[before];
        if (!s.channel->packets.hold(pos, held[count]) || held[count].number != s.queued[before]) {
            --s.queuedCount;
            break;
        }
        bytes += framing + held[count].len;
        ++count;
    }

    iovec pieces[2 * (maxQueued + 1)];
    uint8_t heads[maxQueued + 1][ChanPacketWire::headerSize];
    int used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t skip = i == 0 ? s.done : 0;
        if (framing) {
            ChanPacket::frameHead(held[i].type, held[i].len, heads[i]);
            if (skip < framing) pieces[used++] = {heads[i] + skip, framing - skip};
        }
        const uint32_t from = skip > framing ? skip - framing : 0;
        if (held[i].len > from) pieces[used++] = {const_cast<uint8_t*>(held[i].data) + from, held[i].len - from};
    }
    int64_t sent = used ? send(s, pieces, used) : 0;
    if (sent < 0) return false;
    // What went out, packet by packet: the first one not all out is the one partly sent.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t left = framing + held[i].len - (i == 0 ? s.done : 0);
        if (uint64_t(sent) < left) {
            if (i > 0) {
                s.current = held[i].number;
                s.done = 0;
                std::copy(s.queued.begin() + i, s.queued.begin() + s.queuedCount, s.queued.begin());
                s.queuedCount -= i;
            }
            s.done += uint32_t(sent);
            // Taken only in part: the socket is full, or nearly; it is tried once more.
            return true;
        }
        sent -= int64_t(left);
    }
    s.queuedCount = 0;
    s.midPacket = false;
    return true;
}

bool StreamLoop::sendLive(Thread& t, Stream& s)
{
    // Until the fill is stored (or given up, or a packet came in before it):
    // then the next take goes on from there.
    ChanPacketRing::Held part;
    if (!s.channel->packets.holdPartial(s.pos, part) || part.fill != s.liveFill) {
        s.midPacket = s.live = false;
        return true;
    }
    if (s.kind == StreamHandoff::Kind::meta) {
        if (!sendMetaRest(t, s, part.data, part.len)) return false;
    } else {
        // A relay stream's output is the frame head, with the length the
        // packet has once whole, then the bytes.
        const uint32_t framing = s.kind == StreamHandoff::Kind::relay ? ChanPacketWire::headerSize : 0;
        uint8_t head[ChanPacketWire::headerSize];
        if (framing) ChanPacket::frameHead(part.type, part.whole, head);
        while (s.done < framing + part.len) {
            iovec pieces[2];
            int used = 0;
            if (s.done < framing) pieces[used++] = {head + s.done, framing - s.done};
            const uint32_t from = s.done > framing ? s.done - framing : 0;
            if (part.len > from) pieces[used++] = {const_cast<uint8_t*>(part.data) + from, part.len - from};
            const int64_t sent = send(s, pieces, used);
            if (sent < 0) return false;
            s.done += uint32_t(sent);
        }
    }
    // All that has come is out: the stream waits for more.
    s.midPacket = s.live = false;
    return true;
}

bool StreamLoop::sendMetaRest(Thread& t, Stream& s, const uint8_t* data, uint32_t len)
{
    MetaRules& rules = metaOf(s);
    for (;;) {
        if (s.blockLen) {
            // A block made but not all sent is made again: the same bytes.
            if (s.blockLen == 1)
                t.block[0] = 0;
            else if (s.blockDone > 0)
                rules.meta.repeatBlock(t.block);
            iovec rest{t.block + s.blockDone, s.blockLen - s.blockDone};
            const int64_t sent = send(s, &rest, 1);
            if (sent < 0) return false;
            s.blockDone += uint32_t(sent);
            if (s.blockDone < s.blockLen) continue;
            s.blockLen = s.blockDone = 0;
        }
        if (s.done == len) break;
        const uint32_t take = std::min(len - s.done, rules.beforeBlock());
        iovec bytes{const_cast<uint8_t*>(data) + s.done, take};
        const int64_t sent = send(s, &bytes, 1);
        if (sent < 0) return false;
        s.done += uint32_t(sent);
        if (rules.passed(uint32_t(sent))) {
            s.blockLen = uint32_t(
                rules.nextBlock(*s.channel, sys.getTime(), node.channels.broadcastMsgInterval, t.block));
            s.blockDone = 0;
        }
    }
    return true;
}

int64_t StreamLoop::send(Stream& s, const iovec* pieces, int count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = size_t(count);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: a player that has gone away gives EPIPE here, not SIGPIPE.
        sent = ::sendmsg(s.handle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    const uint32_t now = sys.getTime();
    if (sent < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!s.blocked) s.since = now;
            s.blocked = true;
            return -1;
        }
        // As a socket's write fails.
        char text[GeneralException::maxMessage + 1];
        std::snprintf(text, sizeof text, "Closed: %d", err);
        if (err == EPIPE || err == ECONNRESET) throw ConnectionClosedException(text);
        throw SockException(text);
    }
    if (sent == 0) throw ConnectionClosedException("Closed on write");
    s.blocked = false;
    if (s.counted) {
        StatCounters& counters = s.counted->stats();
        counters.add(StatCounters::bytesOut, uint64_t(sent));
        if (s.localTraffic) counters.add(StatCounters::localBytesOut, uint64_t(sent));
    }
    s.sent += uint64_t(sent);
    // As a socket counts its rate: over at least five seconds.
    s.totalOut += uint32_t(sent);
    const uint32_t elapsed = now - s.lastUpdate;
    if (elapsed >= 5) {
        s.bytesOutPerSec.store((s.totalOut - s.lastOut) / elapsed, std::memory_order_relaxed);
        s.lastOut = s.totalOut;
        s.lastUpdate = now;
    }
    return sent;
}

void StreamLoop::waitForRing(Thread& t, Stream& s)
{
    // The time-out counts from the first look at this position, as a read of the ring does.
    if (!s.hasWaitPos || s.waitPos != s.pos) {
        s.hasWaitPos = true;
        s.waitPos = s.pos;
        s.since = sys.getTime();
    }
    Thread::Watch* w = t.watchOf(s.channel);
    int32_t& head = w->waitingOf(s);
    s.waiting = true;
    s.prevWait = none;
    s.nextWait = head;
    if (head != none) at(head).prevWait = s.row;
    head = s.row;
}

void StreamLoop::end(Thread& t, Stream& s, const StreamException* why)
{
    // As the sender would: a client that went away is a debug line, anything else an error line.
    if (why) {
        if (dynamic_cast<const ConnectionClosedException*>(why))
            logDebugMessage("Stream channel: %s%s", why->what(), s.origin.text);
        else
            logErrorMessage("Stream channel: %s%s", why->what(), s.origin.text);
    }
    Channel& channel = *s.channel;
    unwatchChannel(t, s);
    if (s.prevAll != none)
        at(s.prevAll).nextAll = s.nextAll;
    else
        t.allHead = s.nextAll;
    if (s.nextAll != none) at(s.nextAll).prevAll = s.prevAll;
    s.prevAll = s.nextAll = none;
    ::epoll_ctl(t.events, EPOLL_CTL_DEL, s.handle, nullptr);
    ::close(s.handle);
    s.handle = -1;

    if (s.kind == StreamHandoff::Kind::relay) {
        lowerCount(channel.relays);
        updateStayConnected(node.settings, channel, true);
    } else if (channel.packets.generation() == s.generation) {
        // A channel that ended took its count back to 0 with its slot.
        lowerCount(channel.listeners);
    }
    s.admission.release();
    if (s.access.request) {
        AccessEntry entry;
        entry.client = s.remoteHost();
        entry.time = sys.getTime();
        entry.request = s.access.request.get();
        entry.answerStart = std::string_view(s.opening.data(), size_t(std::min<uint64_t>(s.sent, s.opening.size())));
        entry.bytesSent = s.sent;
        entry.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 s.access.started)
                               .count();
        char line[4096];
        formatAccessLine(line, sizeof line, entry);
        node.accessLog.append(line);
        s.access.request.reset();
    }
    t.streams.fetch_sub(1, std::memory_order_relaxed);
    s.setLabels(Servent::Labels{});
    s.setRemote(HostAddr());
    s.active.store(false, std::memory_order_relaxed);
    s.status.store(Servent::statusNone, std::memory_order_relaxed);
    s.inUse.store(false, std::memory_order_release);
    freeRow(s.row);
}
