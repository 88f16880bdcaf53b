#pragma once
// One channel slot: a live stream this node receives from another node,
// fetches from a URL or takes from an encoder, with its own thread and its
// packet ring. The channel manager owns the 16 slots; a slot is reused, never
// allocated.
//
// The slot's thread owns the connections and does all the blocking reads.
// Other threads only poll the atomic fields, ask the thread to stop by
// clearing thread.active, and read the connections through connectionLock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "channel/ChanPacketRing.h"
#include "channel/ChannelHit.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelTypes.h"
#include "channel/HeaderBlock.h"
#include "channel/RelayPath.h"
#include "core/FixedString.h"
#include "core/ThreadRecord.h"
#include "core/Socket.h"

class ChannelContext;
class Stream;

enum class ChannelRole : int32_t {
    FREE = 0,       // slot not in use
    ALLOCATED = 1,  // taken, no thread yet
    BROADCAST = 2,  // fed by a local source: a URL or an encoder
    RELAY = 3,      // fed by another node
};

class Channel {
public:
    static constexpr int32_t encoderReadTimeout = 30000;  // ms
    static constexpr uint32_t metaPacketLimit = 16384;    // bytes of the description a META packet carries

    Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Back to a FREE slot; frees the connections. The role is written last, so a
    // slot seen FREE is completely reset.
    void reset();

    void setStatus(ChannelStatus s);
    ChannelStatus getStatus() const { return status.load(std::memory_order_relaxed); }
    ChannelRole getRole() const { return role.load(std::memory_order_acquire); }
    bool isInUse() const { return getRole() != ChannelRole::FREE; }
    bool isPlaying() const;  // RECEIVE or BROADCAST

    void setStartTime();
    // The channel feeds as many relays as maxStreamsPerChannel allows.
    bool isFull() const;
    // Called by the reading loops after each packet; true when nobody wants the
    // stream any more and the loop should end.
    bool checkIdle();
    // Tells a relay thread idle or searching that it may have something to do.
    void wakeRelays();
    // Asks the thread to finish; it notices at its next check.
    void stopThread();
    // The last act of the channel's own thread, which holds thread.lock: the slot
    // is reset and the lock released.
    void endThread();
    void bump() { bumped.store(true, std::memory_order_relaxed); }
    // Writes the description into infoPacket and stores it as a META packet.
    void refreshInfo();

    // The description as other threads may read it: a copy taken under the
    // channel's description lock. Every change goes through updateInfo, which
    // runs change(ChannelInfo&) under the same lock (it must not log, block or
    // take another lock).
    ChannelInfo infoCopy() const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        return info;
    }
    template <typename Change>
    void updateInfo(Change&& change)
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        change(info);
    }
    // What read(const ChannelInfo&) gives, taken under the same lock: for the
    // lookups that walk every slot and need one field, not the whole copy. Same
    // rules as updateInfo.
    template <typename Read>
    auto readInfo(Read&& read) const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        return read(static_cast<const ChannelInfo&>(info));
    }
    UniqueId infoId() const
    {
        return readInfo([](const ChannelInfo& i) { return i.id; });
    }
    // The mount is read by title updates while the slot is reset: it lives
    // under the description lock too.
    FixedString mountCopy() const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        return mount;
    }
    void setMount(const char* text)
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        mount.set(text ? text : "", StringKind::Plain);
    }
    // The Content-Type an encoder declared, which players of an Ogg channel or
    // one of a type this node does not read are told; under the description
    // lock as the mount.
    FixedString sourceMimeCopy() const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        return sourceMime;
    }
    void setSourceMime(const char* text)
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        sourceMime.set(text ? text : "", StringKind::Plain);
    }
    // The upstream host as pages show it; whoever changes it (reset, the relay
    // thread) does so under the description lock.
    ChannelHit upstreamCopy() const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        return upstreamHit;
    }
    void setUpstream(const ChannelHit& hit)
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        upstreamHit = hit;
    }
    // The nodes the current upstream's stream passes through, as it said;
    // set by the relay thread and cleared by reset under the description lock.
    // Each change of it counts in pathGeneration, copied out with it.
    RelayPath upstreamPathCopy(uint32_t* generation = nullptr) const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        if (generation) *generation = pathGeneration.load(std::memory_order_relaxed);
        return upstreamPath;
    }
    void setUpstreamPath(const RelayPath& path)
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        if (path == upstreamPath) return;
        upstreamPath = path;
        pathGeneration.fetch_add(1, std::memory_order_relaxed);
    }
    // Counts the changes of the upstream path. A node relaying from here was
    // told the path as it was when it asked; once it changes, its stream is
    // ended, so that it asks again and learns the path as it is now (and never
    // takes a stream that has come to pass through itself).
    std::atomic<uint32_t> pathGeneration{0};
    // The source URL as pages and the settings file see it; set by startFromUrl
    // and cleared by reset under the description lock. The source thread reads
    // it plainly: nobody changes it while that thread runs.
    FixedString sourceUrlCopy() const
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        return sourceURL;
    }

    // Start operations. Each gives whether the thread runs; a thread that does
    // not start leaves the slot reset. The thread bodies are the roles: the
    // relay thread (ChannelRelay), the source thread (ChannelSource), the
    // broadcast-in thread (BroadcastIn) and the find thread (ChannelFinder).
    bool startRelaying();
    bool startFromUrl(const char* url);
    bool startFromEncoder(std::unique_ptr<Socket> connection, SourceType type);
    bool startFind();

    // The stream readers: runReader picks one by the source protocol and content
    // type and reads input into the ring until it ends, the channel goes idle or
    // a bump; paceRead sleeps to hold a paced file source to its bitrate.
    // readThrough, when given, is read in place of input (a wrapper around it).
    void runReader(Stream* readThrough = nullptr);
    void paceRead(int32_t bytes);

    // Connections. Only the channel's thread (or whoever sets the channel up
    // before its thread starts) changes them; each change is made under
    // connectionLock so other threads never see a freed stream.
    void setInput(Stream* stream);
    void setSocket(std::unique_ptr<Socket> socket);
    // Closes input and forgets it; frees sock when input was sock.
    void closeInput();
    // The current receive rate of input in bytes per second, 0 without one.
    uint32_t inputRate() const;
    // The remote end of sock (the encoder or upstream host), empty without one.
    HostAddr sourceHost() const;
    // A push connection handed over by a GIV reply; stored only while none is
    // waiting yet, and then no push is awaited any more. Gives whether it was taken.
    bool storePushSocket(std::unique_ptr<Socket>& socket);
    std::unique_ptr<Socket> takePushSocket();
    bool hasPushSocket() const;

    // What the slot reaches of its node (the manager that holds it); set once when the manager is built.
    ChannelContext* context = nullptr;

    // ---- The slot, in its documented order -----------------------------------
    FixedString mount;        // the mount point an encoder named, empty otherwise; see mountCopy
    HeaderBlock headerPacket;  // stream header every new listener needs first
    // The stream header before the current one (a chained Ogg stream's
    // previous track), for a listener that starts among that track's pages.
    HeaderBlock previousHeader;
    HeaderBlock infoPacket;    // latest description as XML
    ChanPacketRing packets;
    std::atomic<int32_t> relays{0};     // downstream nodes fed from here
    std::atomic<int32_t> listeners{0};  // local players fed from here
    ChannelInfo info;  // only through infoCopy, readInfo and updateInfo
    ChannelHit upstreamHit;  // the host a relay receives from; see upstreamCopy
    RelayPath upstreamPath;  // see upstreamPathCopy
    FixedString sourceURL;   // the URL a fetched broadcast reads; see sourceUrlCopy
    FixedString sourceMime;  // the encoder's declared Content-Type; see sourceMimeCopy
    std::atomic<bool> bumped{false};
    std::atomic<bool> stayConnected{false};
    int32_t icyMetaInterval = 0;  // "icy-metaint" of the source, 0 = none
    std::atomic<int32_t> syncNumber{0};
    // The ring number where the current upstream's packets begin: players
    // joining start there, not with an earlier upstream's stale packets.
    std::atomic<uint32_t> freshFrom{0};
    bool paceReads = false;
    std::atomic<ChannelRole> role{ChannelRole::FREE};
    Stream* input = nullptr;  // read freely by the own thread; changed only through setInput
    std::atomic<SourceType> sourceType{SourceType::NONE};
    ThreadRecord thread;
    std::atomic<uint32_t> idleSince{0};
    std::atomic<int32_t> prefetch{0};
    std::atomic<int32_t> index{0};  // 1 to 16 while in use; log lines say "Ch.%d"
    std::atomic<ChannelStatus> status{ChannelStatus::NONE};
    std::unique_ptr<Socket> sock;  // owned by the channel's thread; changed only through setSocket
    std::atomic<uint32_t> pushWaitIndex{0};  // the hit index a push is awaited for, 0 = none

private:
    bool startThread(ThreadFunc func);

    std::unique_ptr<Socket> pushSocket;
    // Guards only the input, sock and pushSocket pointers; never held while
    // anything else is locked.
    mutable std::mutex connectionLock;
    // Serialises writers of infoPacket (the channel's thread and the admin
    // pages); released before the ring's lock is taken.
    std::mutex infoLock;
    // Guards info, mount, sourceMime, upstreamHit and sourceURL against being read half
    // written; see infoCopy.
    mutable std::mutex descriptionLock;
};
