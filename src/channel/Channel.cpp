/*
 * Runs one channel slot from setup to release. A start method records the role and source, then
 * launches a thread; that thread pulls the stream through runReader into the packet ring, and
 * endThread hands the slot back through reset. Two locks divide what other threads may look at:
 * connectionLock covers the stream and socket pointers, descriptionLock the description, mount,
 * URLs and upstream. Counters and flags are atomics, so checks such as isFull and checkIdle take
 * no lock.
 */
#include "channel/Channel.h"

#include <algorithm>

#include "channel/BroadcastIn.h"
#include "channel/ChannelFinder.h"
#include "channel/ChannelContext.h"
#include "settings/ChannelSettings.h"
#include "channel/ChannelRelay.h"
#include "channel/ChannelSlotFeed.h"
#include "channel/ChannelSource.h"
#include "channel/ReaderDispatch.h"
#include "core/Exceptions.h"
#include "core/BufferStream.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "settings/NodeSettings.h"

Channel::Channel() { reset(); }

// Also run by the constructor, before context is set, so nothing here may use context. The two
// locks are taken one after the other, never nested.
void Channel::reset()
{
    {
        std::lock_guard<std::mutex> guard(connectionLock);
        // Cleared before sock is freed, because input may point at that very socket.
        input = nullptr;
        sock.reset();
        pushSocket.reset();
    }
    sourceType = SourceType::NONE;
    idleSince = 0;
    prefetch = 0;
    relays = 0;
    listeners = 0;
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        info.init();
        mount.clear();
        sourceMime.clear();
        upstreamHit.init();
        upstreamPath = RelayPath{};
        sourceURL.clear();
    }
    index = 0;
    bumped = false;
    stayConnected = false;
    icyMetaInterval = 0;
    syncNumber = 0;
    freshFrom = 0;
    headerPacket.clear();
    previousHeader.clear();
    infoPacket.clear();
    // Counts as a new generation in the ring, so a reader that joined before it gets
    // ChannelEndedException instead of waiting for packets of a stream that is over.
    packets.reset();
    status = ChannelStatus::NONE;
    paceReads = false;
    pushWaitIndex = 0;
    role.store(ChannelRole::FREE, std::memory_order_release);
}

// Takes descriptionLock through updateInfo, so the caller must not hold it.
void Channel::setStatus(ChannelStatus s)
{
    status.store(s, std::memory_order_relaxed);
    const int32_t playing = (s == ChannelStatus::RECEIVE || s == ChannelStatus::BROADCAST) ? 1 : 0;
    updateInfo([playing](ChannelInfo& i) { i.playing = playing; });
}

bool Channel::isPlaying() const
{
    ChannelStatus s = getStatus();
    return s == ChannelStatus::RECEIVE || s == ChannelStatus::BROADCAST;
}

void Channel::setStartTime()
{
    const uint32_t now = context->sys.getTime();
    updateInfo([now](ChannelInfo& i) { i.playStartTime = now; });
}

bool Channel::isFull() const
{
    int32_t limit = context->channelSettings.maxStreamsPerChannel.load(std::memory_order_relaxed);
    // A limit of 0 means unlimited; with a limit of 3, the third relay makes the channel full.
    return limit != 0 && relays.load(std::memory_order_relaxed) >= limit;
}

// Counts prefetch down by one per call while nobody wants the stream. From 3, two calls give false
// (2, then 1 left) and the third gives true; from 0 the first call already gives true.
bool Channel::checkIdle()
{
    // A node feeding other relays is wanted as much as one with players: left
    // idle, it would hand them its prefetch and then starve them.
    if (listeners.load(std::memory_order_relaxed) > 0 || relays.load(std::memory_order_relaxed) > 0 ||
        stayConnected.load(std::memory_order_relaxed) || getStatus() == ChannelStatus::BROADCAST) {
        prefetch = 0;
        return false;
    }
    // A player's request may raise the count meanwhile; only ever step down the
    // value actually there.
    int32_t left = prefetch.load(std::memory_order_relaxed);
    // A failed exchange reloads left with the current value, so the loop retries from there and
    // never goes below 0.
    while (left > 0 && !prefetch.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    if (left > 0) --left;
    if (left > 0) {
        logChannelMessage("prefetch %d", left);
        return false;
    }
    return true;
}

void Channel::stopThread()
{
    thread.active = false;
    setStatus(ChannelStatus::CLOSE);
    wakeRelays();
}

void Channel::wakeRelays()
{
    if (context) context->relayWake.ring();
}

void Channel::endThread()
{
    // Must come before reset, which sets the status to NONE and would otherwise be overwritten
    // with CLOSE on a free slot.
    stopThread();
    // Reset while still holding the lock, so whoever waits on it finds the slot
    // already free and the thread touching nothing of it any more.
    reset();
    thread.lock.unlock();
}

void Channel::refreshInfo()
{
    // Works on a copy, so descriptionLock is free again before the XML is built and infoPacket is
    // locked.
    const ChannelInfo info = infoCopy();
    std::unique_ptr<XmlNode> element = info.makeChannelElement(info.getUptime(context->sys.getTime(), context->channelSettings.maxUptime));
    element->addChild(info.makeTrackElement());
    XmlDocument doc;
    doc.setRoot(std::move(element));

    ChanPacket meta;
    {
        std::lock_guard<std::mutex> guard(infoPacket.lock);
        BufferStream out(infoPacket.data, int32_t(HeaderBlock::capacity));
        doc.write(out);
        infoPacket.len = uint32_t(out.pos);
        // infoPacket keeps the whole text while the packet is cut: of a 20000-byte description,
        // META carries the first 16384 bytes.
        meta.init(ChanPacket::typeMeta, infoPacket.data, std::min(infoPacket.len, metaPacketLimit));
    }
    // Never inside the DATA packet being filled: relay streams send that one
    // frame by frame as it grows.
    packets.writeAfterFill(meta);
}

// The callers set role and source type first, since the thread may run before this returns; on
// failure reset undoes those settings too.
bool Channel::startThread(ThreadFunc func)
{
    thread.func = func;
    thread.data = this;
    thread.logGate = &context->settings.logGate;
    if (context->sys.startThread(&thread)) return true;
    thread.active = false;
    reset();
    return false;
}

bool Channel::startRelaying()
{
    sourceType = SourceType::VELMORAY;
    role = ChannelRole::RELAY;
    setInput(nullptr);
    updateInfo([](ChannelInfo& i) { i.sourceProtocol = SourceProtocol::VELMORAY; });
    return startThread(ChannelRelay::threadMain);
}

bool Channel::startFromUrl(const char* url)
{
    {
        std::lock_guard<std::mutex> guard(descriptionLock);
        sourceURL.set(url ? url : "", StringKind::Plain);
    }
    sourceType = SourceType::URL;
    role = ChannelRole::BROADCAST;
    stayConnected = true;
    setStartTime();
    return startThread(ChannelSource::threadMain);
}

bool Channel::startFromEncoder(std::unique_ptr<Socket> connection, SourceType type)
{
    sourceType = type;
    role = ChannelRole::BROADCAST;
    if (connection) connection->timeout = encoderReadTimeout;
    // Taken before the move, which leaves connection empty. With no connection input stays null,
    // and runReader refuses that.
    Socket* socket = connection.get();
    setSocket(std::move(connection));
    setInput(socket);
    updateInfo([](ChannelInfo& i) { i.sourceProtocol = SourceProtocol::HTTP; });
    return startThread(BroadcastIn::threadMain);
}

bool Channel::startFind()
{
    role = ChannelRole::RELAY;
    return startThread(ChannelFinder::threadMain);
}

void Channel::runReader(Stream* readThrough)
{
    ChannelContext& manager = *context;
    // A channel that starts reading is worth telling the network about at once.
    if (manager.settings.relayBroadcast.load(std::memory_order_relaxed) != 0)
        manager.announceNow();
    // Needed even when readThrough is given, as that only wraps input.
    if (!input) throw StreamException("No input");
    ChannelSlotFeed feed(*this, readThrough);
    runFormatReader(feed);
}

void Channel::paceRead(int32_t bytes)
{
    ChannelSlotFeed feed(*this);
    // A negative count becomes 0; cast directly, -1 would turn into 4294967295 bytes.
    feed.paceRead(bytes > 0 ? uint32_t(bytes) : 0);
}

void Channel::setInput(Stream* stream)
{
    std::lock_guard<std::mutex> guard(connectionLock);
    input = stream;
}

// Replaces the owned socket but does not make it the input; the caller follows with setInput. The
// old socket is moved out so that it is destroyed after the lock is released.
void Channel::setSocket(std::unique_ptr<Socket> socket)
{
    std::unique_ptr<Socket> old;
    {
        std::lock_guard<std::mutex> guard(connectionLock);
        // Otherwise input would dangle once the old socket is freed.
        if (input && input == sock.get()) input = nullptr;
        old = std::move(sock);
        sock = std::move(socket);
    }
}

void Channel::closeInput()
{
    Stream* closing;
    std::unique_ptr<Socket> freed;
    {
        std::lock_guard<std::mutex> guard(connectionLock);
        closing = input;
        input = nullptr;
        // Keeps the socket alive until the function returns, so close below still has a valid
        // object. An input that is not sock is closed but not freed, and sock stays in place.
        if (closing && closing == sock.get()) freed = std::move(sock);
    }
    // Only this channel's thread closes its input, so the stream cannot go away
    // between taking it and closing it.
    if (closing) closing->close();
}

uint32_t Channel::inputRate() const
{
    // Held while the rate is read, so the stream cannot be detached and freed in between.
    std::lock_guard<std::mutex> guard(connectionLock);
    return input ? input->bytesInPerSec.load(std::memory_order_relaxed) : 0;
}

HostAddr Channel::sourceHost() const
{
    std::lock_guard<std::mutex> guard(connectionLock);
    if (!sock) return HostAddr();
    HostAddr host(sock->host.ip, sock->host.port);
    host.ip6 = sock->host.ip6;  // an encoder over IPv6
    return host;
}

// When refused, the socket stays with the caller, whose pointer is moved from only on success.
bool Channel::storePushSocket(std::unique_ptr<Socket>& socket)
{
    std::lock_guard<std::mutex> guard(connectionLock);
    if (pushSocket || !socket) return false;
    pushSocket = std::move(socket);
    pushWaitIndex = 0;
    return true;
}

std::unique_ptr<Socket> Channel::takePushSocket()
{
    std::lock_guard<std::mutex> guard(connectionLock);
    // The move leaves pushSocket null, so the next storePushSocket can succeed; gives null when
    // none was waiting.
    return std::move(pushSocket);
}

bool Channel::hasPushSocket() const
{
    std::lock_guard<std::mutex> guard(connectionLock);
    return pushSocket != nullptr;
}
