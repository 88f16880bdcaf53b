#include "stream/StreamSession.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <strings.h>

#include "channel/ChanPacket.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/OggPage.h"
#include "channel/Playlist.h"
#include "channel/RelayPath.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "core/Version.h"
#include "formats/HttpStream.h"
#include "formats/QueryArgs.h"
#include "formats/HttpVocabulary.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "stream/IcyMetadata.h"
#include "stream/SendRules.h"
#include "stream/StreamLoop.h"
#include "servent/NodeContext.h"
#include "servent/RequestReply.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"

namespace {

// A stream that ends because its client went away ended as streams do: a
// debug line. Any other end is an error line naming the client and request.
void logStreamEnd(const Servent& servent, const char* what, const StreamException& e)
{
    RequestOrigin origin(servent);
    if (dynamic_cast<const ConnectionClosedException*>(&e))
        logDebugMessage("%s: %s%s", what, e.what(), origin.text);
    else
        logErrorMessage("%s: %s%s", what, e.what(), origin.text);
}

constexpr int32_t streamTimeout = 10000;  // ms
constexpr uint32_t unknownBitrate = 128;  // kbit/s assumed for a player's start when a channel names none

// For code that cannot go on without a socket: a slot that has none ends in a StreamException,
// which run and the senders catch.
Socket& connection(const Servent& servent)
{
    Socket* sock = servent.socket();
    if (!sock) throw StreamException("Not connected");
    return *sock;
}

// The loop condition of the senders: it turns false when the slot's thread is told to stop as well
// as when the socket is gone or inactive.
bool stillSending(const Servent& servent)
{
    Socket* sock = servent.socket();
    return servent.thread.active && sock && sock->active();
}

// One place among the waiting searches, held for the object's lifetime. The constructor raises the
// count even when it refuses and the destructor lowers it in either case, so the two stay
// balanced; a copy would lower it twice, hence no copying. With a limit of 2, callers that find 0
// or 1 are admitted and one that finds 2 is not.
class SearchTicket {
public:
    SearchTicket(std::atomic<int32_t>& waiting, int32_t limit) : count(waiting)
    {
        held = count.fetch_add(1, std::memory_order_relaxed) < limit;
    }
    ~SearchTicket() { count.fetch_sub(1, std::memory_order_relaxed); }
    SearchTicket(const SearchTicket&) = delete;
    SearchTicket& operator=(const SearchTicket&) = delete;
    bool admitted() const { return held; }

private:
    std::atomic<int32_t>& count;
    bool held;
};

// A header value as it may go on the wire: plain text, whatever kind it is
// stored in; channel texts can come from other nodes, and a line break in one
// would start a header of its own.
struct HeaderValue {
    explicit HeaderValue(const FixedString& from)
    {
        const FixedString plain = from.recoded(StringKind::Plain);
        size_t i = 0;
        for (const char* p = plain.text(); *p && i + 1 < sizeof text; ++p, ++i)
            text[i] = (*p == '\r' || *p == '\n') ? ' ' : *p;
        text[i] = 0;
    }
    char text[FixedString::capacity + 1];
};

// The port differs from one connection to the next, so it is cleared before the address goes to
// the filters or the host cache.
HostAddr clientAddress(const Servent& servent)
{
    HostAddr client = servent.remoteHost();
    client.port = 0;
    return client;
}

// The agent text is matched anywhere and in any case. writeStreamHeaders fills it from the
// User-Agent line, so the answer can differ before and after the request's headers are read.
bool mayWatchFreely(const Servent& servent)
{
    return servent.isPrivateHost() || findNoCase(servent.agent, "Velmoray") != nullptr;
}

bool isWindowsMedia(ContentType type) { return type == ContentType::WMA || type == ContentType::WMV; }

// declared: the type the encoder of an Ogg channel or one of unknown type named, or empty.
void writePlayerContentType(HttpStream& out, ContentType type, const char* declared)
{
    // declared is looked at only for OGG and UNKNOWN and must not be null, since its first byte is
    // tested. A type without a case of its own gets no Content-Type line.
    switch (type) {
    case ContentType::MP3:
        out.writeLine("%s %s", headerContentType, mimeMp3);
        break;
    case ContentType::OGG:
        // Browsers refuse the old name; an encoder that named the type is believed.
        out.writeLine("%s %s", headerContentType, declared[0] ? declared : mimeXOgg);
        break;
    case ContentType::MOV:
        out.writeLine("Connection: close");
        out.writeLine("Content-Length: 10000000");
        out.writeLine("%s %s", headerContentType, mimeMov);
        break;
    case ContentType::MPG:
        out.writeLine("%s %s", headerContentType, mimeMpeg);
        break;
    case ContentType::NSV:
        out.writeLine("%s %s", headerContentType, mimeNsv);
        break;
    case ContentType::WMA:
    case ContentType::WMV:
        out.writeLine("Server: Rex/9.0.0.2980");
        out.writeLine("Pragma: no-cache");
        out.writeLine("Pragma: client-id=3587303426");
        out.writeLine("%s %s", headerContentType, mimeMmsFramed);
        out.writeLine("Pragma: features=\"broadcast,playlist\"");
        out.writeLine("Cache-Control: no-cache");
        break;
    case ContentType::UNKNOWN:
        // Browsers play nothing without a type; the encoder knows what it sends.
        if (declared[0]) out.writeLine("%s %s", headerContentType, declared);
        break;
    default:
        break;
    }
}

// Copied out first: the reader thread may change the header meanwhile, and a
// slow listener's write must not hold the block's lock. In a frame of its own,
// entered only when there is a header: a listener's thread keeps every stack
// page it touched for as long as it streams.
[[gnu::noinline]] bool copyAndSendHeader(Socket& sock, const Channel& channel, uint32_t& number)
{
    std::array<uint8_t, HeaderBlock::capacity> copy;  // on the stack: 64 KB, once per listener
    const uint32_t length = channel.headerPacket.read([&](const uint8_t* data, uint32_t len, uint32_t pos) {
        const uint32_t n = std::min(len, HeaderBlock::capacity);
        std::memcpy(copy.data(), data, n);
        number = pos;
        return n;
    });
    // The header may have been emptied since the caller's look. number can be overwritten even
    // then, so it means something only when the result is true.
    if (length == 0) return false;
    logDebugMessage("Send %d bytes header ", int(length));
    sock.write(copy.data(), int32_t(length));
    return true;
}

// Writes the stream header a new listener needs first; gives whether there was one.
// Streams without a header (MP3) never reach the 64 KB copy. A header that
// comes between the two looks is one this listener was a moment too early for.
bool sendHeaderBlock(Socket& sock, const Channel& channel, uint32_t& number)
{
    if (channel.headerPacket.read([](const uint8_t*, uint32_t len, uint32_t) { return len; }) == 0) return false;
    return copyAndSendHeader(sock, channel, number);
}

// An Ogg page that opens a packet of its own: a player's decoder cannot use a
// page that carries the end of a packet it never saw.
bool opensOggPage(const uint8_t* first, uint32_t len)
{
    return len > OggPageLayout::flagsOffset && std::memcmp(first, "OggS", 4) == 0 &&
           !(first[OggPageLayout::flagsOffset] & OggPageLayout::flagContinued);
}

}  // namespace

// Where a new player starts in the ring: playerBacklog seconds of the stream
// behind the newest packet, at the SYNC of a DATA packet a player can begin
// with, never before floor (the packet after a header it was sent). A channel
// of unknown bitrate is taken as 128 kbit/s. A QuickTime stream is one file
// whose header the player got whole: it goes on from where the ring begins.
uint32_t playerStart(const NodeContext& node, const Channel& channel, uint32_t floor)
{
    const ChannelInfo info = channel.infoCopy();
    if (info.contentType == ContentType::MOV) return floor;
    const uint32_t seconds = uint32_t(std::clamp(node.settings.playerBacklog.load(), 0, NodeSettings::maxPlayerBacklog));
    const uint32_t kbits = info.bitrate > 0 ? uint32_t(info.bitrate) : unknownBitrate;
    const uint32_t bytes = uint32_t(std::min<uint64_t>(uint64_t(seconds) * kbits * 1000 / 8, UINT32_MAX));
    return channel.packets.startBehindNewest(bytes, floor, info.contentType == ContentType::OGG ? opensOggPage : nullptr);
}

// The channel a player of this mount moves to when its channel ends: the
// mount's fallback, a mount or a channel identifier of this node, when it
// plays the same kind of stream; null otherwise.
Channel* fallbackChannel(NodeContext& node, const FixedString& mount, ContentType type, char* target, size_t targetSize)
{
    if (mount.isEmpty() || !node.channels.mounts.fallbackFor(mount.text(), target, targetSize)) return nullptr;
    Channel* next = nullptr;
    if (target[0] == '/') {
        next = broadcastForMount(node.channels, target);
    } else {
        UniqueId id;
        id.fromText(target);
        if (id.isNonZero()) next = node.channels.channelById(id);
    }
    if (!next || !next->isPlaying() || next->syncNumber == 0) return nullptr;
    if (next->readInfo([](const ChannelInfo& info) { return info.contentType; }) != type) return nullptr;
    return next;
}

namespace {

PreviewTerms previewTermsFor(const Servent& servent, uint32_t startTime)
{
    PreviewTerms terms;
    terms.client = servent.remoteHost();
    terms.nodeAgent = findNoCase(servent.agent, "Velmoray") != nullptr;
    terms.startTime = startTime;
    return terms;
}

// The channel a player follows, from its start in the ring to its end, and
// then, when the mount it played has a fallback, the next one. Counts the
// player among the listeners of whichever channel it is on.
class FollowedChannel {
public:
    FollowedChannel(StreamSession& session, Channel& first) : session(session), current(&first) { arrive(); }
    ~FollowedChannel()
    {
        // An ended channel's count went back to 0 with its slot, which may be
        // another channel's by now; a stream handed over is counted on there.
        if (!ended && !session.handedOver) lowerCount(current->listeners);
    }
    FollowedChannel(const FollowedChannel&) = delete;
    FollowedChannel& operator=(const FollowedChannel&) = delete;

    Channel& channel() { return *current; }
    // The HEAD packet whose header the player got with join, 0 for none.
    uint32_t headerNumber() const { return header; }
    // What a stream handed over goes on following.
    void describe(StreamHandoff& stream) const
    {
        stream.generation = generation;
        stream.mount = mount;
        stream.type = type;
    }

    // Sends the channel's stream header and places the player where a new one
    // starts (see playerStart).
    void join(Socket& sock)
    {
        Channel& ch = *current;
        generation = ch.packets.generation();
        mount = ch.mountCopy();
        type = ch.readInfo([](const ChannelInfo& info) { return info.contentType; });
        const uint32_t fresh = ch.freshFrom.load(std::memory_order_relaxed);
        if (type == ContentType::OGG && joinChain(sock, ch, fresh)) return;
        // The header block is also in the ring as a HEAD packet; sending it
        // twice would repeat the stream's opening pages, which players refuse.
        uint32_t storedAt = 0;
        const bool headerSent = sendHeaderBlock(sock, ch, storedAt);
        header = headerSent ? storedAt : 0;
        // Never before the current upstream's first packet (freshFrom).
        const uint32_t floor = std::max(headerSent ? storedAt + 1 : 0, fresh);
        session.moveTo(playerStart(session.node, ch, floor));
    }

    // The checks before each packet, then the packet itself. False when the
    // channel ended and the player moved to its fallback (joined already):
    // the SYNC numbering starts again.
    bool next(Socket& sock, const PreviewTerms& preview, ChanPacket& packet)
    {
        Servent& servent = session.slot;
        if (!preview.allows(session.node.settings, session.node.state, session.node.sys.getTime()))
            throw StreamException("Preview time limit reached");
        try {
            if (current->getRole() == ChannelRole::FREE) throw ChannelEndedException();
            session.moveTo(current->packets.receivePacket(session.position(), packet, &servent.thread.active, &generation));
            return true;
        } catch (const ChannelEndedException&) {
            ended = true;
            char target[MountEntry::textCapacity];
            Channel* fallback = fallbackChannel(session.node, mount, type, target, sizeof target);
            if (!fallback) throw;
            logChannelMessage("Stream moved from %s to fallback %s", mount.text(), target);
            current = fallback;
            arrive();
            join(sock);
            return false;
        }
    }

private:
    // A chained Ogg stream (a new logical stream at each track, as ices2
    // sends) whose player's start falls before the latest header: it begins
    // in an earlier track, with that track's header, and gets the tracks
    // since as a chain, rather than only the pages since the latest header
    // (Chromium waits forever on those few). The header comes from the ring
    // while it holds it, else from the previous header block. False when the
    // start falls in the latest track, or no earlier track can be begun.
    bool joinChain(Socket& sock, Channel& ch, uint32_t fresh)
    {
        ChanPacketRing& ring = ch.packets;
        const uint32_t start = playerStart(session.node, ch, fresh);
        const uint32_t latest = ch.headerPacket.read([](const uint8_t*, uint32_t, uint32_t pos) { return pos; });
        if (latest == 0 || start >= latest) return false;
        const uint32_t own = ring.wholeHeadAtOrBefore(start, fresh);
        if (own != ChanPacketRing::noPacket) {
            header = 0;  // its header goes out from the ring, as every later one does
            session.moveTo(own);
            return true;
        }
        bool whole = false;
        const uint32_t after = ring.headAfter(start, whole);
        if (after == latest && sendPreviousHeader(sock, ch, start)) {
            session.moveTo(start);
            return true;
        }
        // Beginning at the latest header is what a player does anyway.
        if (after == ChanPacketRing::noPacket || after == latest || !whole) return false;
        header = 0;
        session.moveTo(after);
        return true;
    }

    // The previous track's header, when start is among that track's pages. In
    // a frame of its own, as copyAndSendHeader: only players that start so
    // touch its 64 KB of stack.
    [[gnu::noinline]] bool sendPreviousHeader(Socket& sock, Channel& ch, uint32_t start)
    {
        std::array<uint8_t, HeaderBlock::capacity> copy;  // on the stack: once per player that starts so
        uint32_t pos = 0;
        const uint32_t length = ch.previousHeader.read([&](const uint8_t* data, uint32_t len, uint32_t at) {
            pos = at;
            std::memcpy(copy.data(), data, len);
            return len;
        });
        if (length == 0 || pos >= start) return false;
        header = pos;
        logDebugMessage("Send %d bytes header ", int(length));
        sock.write(copy.data(), int32_t(length));
        return true;
    }

    void arrive()
    {
        ended = false;
        current->listeners.fetch_add(1, std::memory_order_relaxed);
        current->wakeRelays();
    }

    StreamSession& session;
    Channel* current;
    uint32_t generation = 0;
    uint32_t header = 0;
    FixedString mount;
    ContentType type = ContentType::UNKNOWN;
    bool ended = false;
};

}  // namespace

// ---- Admission ----------------------------------------------------------------------

bool StreamAdmission::take(ServentTable& servents, int32_t kbits, int32_t maxStreams, int32_t maxKbits)
{
    release();
    if (kbits < 0) kbits = 0;
    // Taken first and checked after, so of requests racing for the last place
    // none passes unseen by the others.
    const int32_t streams = servents.admittedStreams.fetch_add(1, std::memory_order_relaxed) + 1;
    const int32_t total = servents.admittedKbits.fetch_add(kbits, std::memory_order_relaxed) + kbits;
    table = &servents;
    held = kbits;
    if ((maxStreams != 0 && streams > maxStreams) || (maxKbits != 0 && total > maxKbits)) {
        release();
        return false;
    }
    return true;
}

StreamAdmission& StreamAdmission::operator=(StreamAdmission&& other) noexcept
{
    if (this == &other) return *this;
    release();
    table = other.table;
    held = other.held;
    other.table = nullptr;
    other.held = 0;
    return *this;
}

void StreamAdmission::release()
{
    if (!table) return;
    table->admittedStreams.fetch_sub(1, std::memory_order_relaxed);
    table->admittedKbits.fetch_sub(held, std::memory_order_relaxed);
    table = nullptr;
    held = 0;
}

Channel* getChannelForRequest(Servent& servent, char* text, StreamAdmission* admission)
{
    requireAllowed(servent, NodeSettings::allowData);
    NodeContext& node = servent.node();
    NodeSettings& sm = node.settings;
    const bool exempt = servent.isPrivateHost();
    const int32_t maxStreams = sm.maxStreams;
    if (maxStreams != 0 && node.servents.countStreams(false) >= maxStreams && !exempt) refuseRequest(503);

    ChannelInfo wanted;
    wanted.setIdOrName(text);
    // Only clients the node trusts may have it connect where they say.
    const char* options = std::strchr(text, '?');
    const bool trusted = exempt || (options && queryArgEquals(options + 1, "pass", sm.password.get().text()));
    node.peers().connectFromUrlArgs(text, wanted.id, trusted);

    ChannelManager& cm = node.channels;
    Channel* channel = cm.lookupChannel(wanted);
    if (!channel) {
        // A search holds the slot for up to three minutes: only so many may
        // wait at once, so that they never take the slots the admin pages,
        // encoders and peers need, and each ends once its client has gone.
        SearchTicket ticket(node.servents.waitingSearches, node.servents.size() / 2);
        if (!ticket.admitted()) refuseRequest(503);
        Socket* client = servent.socket();
        channel = cm.findOrRelay(wanted, [&] { return client && !client->hungUp() && servent.thread.active; },
                                 exempt ? ChannelManager::Asker::local : ChannelManager::Asker::remote);
    }
    if (!channel) refuseRequest(404);

    if (!exempt) {
        const int32_t maxBitrate = sm.maxBitrate;
        const int32_t bitrate = channel->readInfo([](const ChannelInfo& info) { return info.bitrate; });
        if (maxBitrate != 0) {
            double used = double(node.servents.streamOutputRate(false)) * 8 / 1024 + bitrate;
            if (double(maxBitrate) < used) refuseRequest(503);
        }
        if (channel->isFull()) refuseRequest(503);
        if (maxStreams != 0 && node.servents.countStreams(false) >= maxStreams) refuseRequest(503);
        // The measured rate lags behind streams just admitted: the places
        // taken count them from the start.
        if (admission && !admission->take(node.servents, bitrate, maxStreams, maxBitrate)) refuseRequest(503);
    }
    return channel;
}

// Finds the broadcast channel whose mount equals the path up to its query, letter case included.
// "/live?x=1" is compared by its first 5 characters, and a stored "/live " also counts 5 once its
// trailing space is dropped. The lengths must agree, so "/live2" does not match and neither does
// an empty mount. The first match in slot order wins.
Channel* broadcastForMount(ChannelManager& channels, const char* path)
{
    if (path[0] != '/') return nullptr;
    size_t length = std::strcspn(path, "?");
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        Channel& ch = channels.channel(i);
        if (ch.getRole() != ChannelRole::BROADCAST) continue;
        const FixedString mount = ch.mountCopy();
        // An ICE/1.0 mount keeps the space before its protocol word; no player asks with one.
        size_t mountLength = std::strlen(mount.text());
        while (mountLength > 0 && mount.text()[mountLength - 1] == ' ') --mountLength;
        if (mountLength == length && std::strncmp(mount.text(), path, length) == 0) return &ch;
    }
    return nullptr;
}

bool looksLikeMount(const ChannelManager& channels, const char* path)
{
    if (path[0] != '/' || std::strncmp(path, "/admin", 6) == 0) return false;
    if (channels.mounts.knows(path)) return true;
    static constexpr const char* streamExtensions[] = {"mp3", "ogg", "oga", "opus", "aac", "aacp", "m4a", "flac", "spx",
                                                       "nsv", "mov", "mpg", "mpeg", "wma", "wmv", "webm"};
    const size_t length = std::strcspn(path, "?");
    // Longer than any mount an encoder can name.
    if (length >= MountEntry::textCapacity) return false;
    const char* name = path;
    for (size_t i = 0; i < length; ++i)
        if (path[i] == '/') name = path + i + 1;
    const char* nameEnd = path + length;
    const char* dot = nullptr;
    for (const char* p = name; p < nameEnd; ++p)
        if (*p == '.') dot = p;
    if (!dot) return name < nameEnd;
    const size_t extLength = size_t(nameEnd - dot - 1);
    for (const char* ext : streamExtensions)
        if (std::strlen(ext) == extLength && strncasecmp(dot + 1, ext, extLength) == 0) return true;
    return false;
}

// ---- Preview rules --------------------------------------------------------------------

bool previewAllowed(const Servent& servent)
{
    NodeSettings& sm = servent.node().settings;
    HostAddr client = clientAddress(servent);
    if (client.sameAddress(HostAddr(servent.node().state.ownHost().ip, 0))) return true;
    if (!sm.matchesFilter(AddressFilter::flagDirect, client)) return false;
    if (mayWatchFreely(servent)) return true;
    uint32_t wait = uint32_t(std::max(0, sm.maxPreviewWait.load()));
    return !servent.node().state.hostCache.seenHostRecently(client, hostStream, wait);
}

bool StreamSession::checkPreview(uint32_t startTime)
{
    return previewTermsFor(slot, startTime).allows(node.settings, node.state, node.sys.getTime());
}

bool StreamSession::waitForChannel()
{
    StreamSession& session = *this;
    Channel& channel = *routed;
    Servent& servent = session.slot;
    SystemServices& clock = session.node.sys;
    const uint32_t start = clock.getTime();
    // A relay goes on searching and trying hosts for as long as a search
    // lasts; its player waits as long.
    const uint32_t limit = uint32_t(channel.getRole() == ChannelRole::RELAY ? relayReadySeconds : channelReadySeconds);
    for (;;) {
        // Noted before the look, so a packet stored after it ends the wait at once.
        const uint32_t stored = channel.packets.nextNumber();
        if (channel.isPlaying() && channel.syncNumber != 0) return true;
        if (!stillSending(servent)) return false;
        if (clock.getTime() - start >= limit) return false;
        // Woken by the channel's next packet; the client is looked at once a second.
        channel.packets.waitForPacket(stored, clientCheckMs);
    }
}

// ---- Response headers ------------------------------------------------------------------

namespace {

// In a frame of its own, called only when the line is logged: a listener's
// thread keeps every stack page it ever touched for as long as it streams, and
// with a thousand listeners an 8 KB copy below the header writer costs megabytes.
[[gnu::noinline]] void logRequestLine(const char* line)
{
    char shown[HttpStream::lineSize];
    headerLineForLog(line, shown, sizeof shown);
    logDebugMessage("Stream: %s", shown);
}

// This node, then the nodes its own upstream named: a node that finds itself
// there does not take the stream (it would come round to itself).
void writeRelayPath(HttpStream& http, const UniqueId& self, const Channel& channel, uint32_t& generation)
{
    RelayPath path;
    path.add(self);
    if (channel.getRole() == ChannelRole::RELAY) {
        const RelayPath upstream = channel.upstreamPathCopy(&generation);
        for (int32_t i = 0; i < upstream.count; ++i) path.add(upstream.nodes[size_t(i)]);
    }
    char text[RelayPath::textCapacity + 1];
    path.format(text, sizeof text);
    http.writeLine("%s: %s", RelayPath::header, text);
}

}  // namespace

void StreamSession::writeHeaders(bool isPlayer)
{
    StreamSession& session = *this;
    Channel& channel = *routed;
    Servent& servent = session.slot;
    Socket& sock = connection(servent);
    sock.timeout = streamTimeout;
    HttpStream http(&sock);
    const ChannelInfo info = channel.infoCopy();
    const ContentType type = info.contentType;

    while (http.readHeader()) {
        if (logSwitches().allows(LogSwitches::debugBit)) logRequestLine(http.line);
        if (http.lineHasHeader(headerUserAgent)) {
            servent.setAgent(http.headerValue());
        } else if (type == ContentType::MP3 && http.lineHasHeader("icy-metadata")) {
            session.wantsMetadata = http.headerInt() > 0;
        }
    }

    UniqueId::Text id(info.id);
    HeaderValue name(info.name), genre(info.genre), url(info.url), desc(info.desc);
    if (session.wantsMetadata && isPlayer) {
        http.writeLine("%s", session.node.settings.icyHttpStatus ? httpStatusOk : icyStatusOk);
        http.writeLine("%s %s", headerServer, velmorayAgent);
        http.writeLine("icy-name:%s", name.text);
        http.writeLine("icy-br:%d", int(info.bitrate));
        http.writeLine("icy-genre:%s", genre.text);
        http.writeLine("icy-url:%s", url.text);
        http.writeLine("icy-metaint:%d", int(session.node.channels.icyMetaInterval));
        http.writeLine("x-velmoray-channelid: %s", id.text);
        http.writeLine("%s %s", headerContentType, mimeMp3);
    } else {
        http.writeLine("%s", httpStatusOk);
        if (!isWindowsMedia(type)) {
            http.writeLine("%s %s", headerServer, velmorayAgent);
            http.writeLine("Accept-Ranges: none");
            http.writeLine("x-audiocast-name: %s", name.text);
            http.writeLine("x-audiocast-bitrate: %d", int(info.bitrate));
            http.writeLine("x-audiocast-genre: %s", genre.text);
            http.writeLine("x-audiocast-description: %s", desc.text);
            http.writeLine("x-audiocast-url: %s", url.text);
            http.writeLine("x-velmoray-channelid: %s", id.text);
        }
        if (isPlayer) {
            writePlayerContentType(http, type, channel.sourceMimeCopy().text());
        } else {
            writeRelayPath(http, session.node.state.nodeId, channel, session.relayPathGeneration);
            http.writeLine("%s %s", headerContentType, mimeVelmoray);
        }
    }
    http.writeLine("%s", "");
}

// ---- The connection's top level -----------------------------------------------------------

StreamSession::StreamSession(Servent& servent, Channel* channel) : slot(servent), node(servent.node()), routed(channel) {}

void StreamSession::moveTo(uint32_t next)
{
    pos = next;
    slot.setSendPos(next);
}

Socket& StreamSession::startSending()
{
    Socket& sock = connection(slot);
    sock.timeout = streamTimeout;
    slot.setStatus(Servent::statusConnected);
    return sock;
}

void StreamSession::run(bool isPush, bool isPlayer)
{
    try {
        slot.setStatus(Servent::statusHandshake);
        Channel* channel = routed;
        if (!channel) throw StreamException("Not found");
        // The channel sent, as a push reply's claim names it (and its "GIV" line).
        slot.push.channelIndex = channel->index.load();

        if (isPush) {
            Socket& sock = connection(slot);
            sock.timeout = streamTimeout;
            UniqueId::Text id(slot.push.id);
            HeaderValue name(channel->infoCopy().name);
            sock.writeLine("GIV %d:%s/%s", int(slot.push.channelIndex), id.text, name.text);
            writeHeaders(false);
        } else {
            writeHeaders(isPlayer);
        }
        node.state.streamsServed.fetch_add(1, std::memory_order_relaxed);

        if (isPlayer) {
            if (!previewAllowed(slot)) throw StreamException("Preview disallowed");
            node.state.hostCache.rememberHost(clientAddress(slot), hostStream, 0, slot.networkID);
            int32_t metaInterval = node.channels.icyMetaInterval;
            if (wantsMetadata && metaInterval != 0)
                sendMeta(metaInterval);
            else
                sendRaw();
        } else {
            node.state.hostCache.rememberHost(clientAddress(slot), hostChannel, 0, slot.networkID);
            sendRelay();
        }
        if (!handedOver) slot.setStatus(Servent::statusClosing);
    } catch (const StreamException& e) {
        slot.setStatus(Servent::statusError);
        logStreamEnd(slot, "Stream Error", e);
    }
}

// ---- Senders ---------------------------------------------------------------------------

bool StreamSession::handToLoop(StreamHandoff&& stream)
{
    // The stream's place under the limits, its request for the access log
    // and the error lines go with it.
    StreamLoop* loop = node.streamLoop;
    Socket* sock = slot.socket();
    if (!loop || !sock) return false;
    stream.channel = routed;
    stream.pos = pos;
    stream.labels = slot.labels();
    stream.statusSince = slot.statusSince;
    stream.origin = RequestOrigin(slot);
    if (admission) stream.admission = std::move(*admission);
    if (slot.request.http && node.accessLog.active()) {
        stream.access.request = std::make_unique<RequestNotes>(slot.request);
        stream.access.started = slot.requestStarted;
    }
    handedOver = loop->adopt(std::move(stream), *sock);
    if (!handedOver) {
        // Not taken: the place stays with the request served here.
        if (admission) *admission = std::move(stream.admission);
        return false;
    }
    // The connection is the loop's: the slot forgets it (and leaves the
    // access line to whoever ends the stream).
    slot.releaseSocket();
    return true;
}

void StreamSession::sendRaw()
{
    Channel& channel = *routed;
    Servent& servent = slot;
    FollowedChannel followed(*this, channel);
    try {
        Socket& sock = startSending();
        if (!waitForChannel()) throw StreamException("Channel not ready");

        followed.join(sock);
        logDebugMessage("Starting Raw stream at %d/%d-%d: %s", int(pos), int(channel.packets.oldestNumber()),
                        int(channel.packets.nextNumber()), channel.infoCopy().name.text());

        const PreviewTerms preview = previewTermsFor(servent, node.sys.getTime());
        RawRules rules;
        rules.headerNumber = followed.headerNumber();
        StreamHandoff handoff;
        handoff.kind = StreamHandoff::Kind::raw;
        handoff.rules = rules;
        handoff.preview = preview;
        followed.describe(handoff);
        if (handToLoop(std::move(handoff))) return;

        ChanPacket packet;
        while (stillSending(servent)) {
            if (!followed.next(sock, preview, packet)) {
                rules = RawRules{};
                rules.headerNumber = followed.headerNumber();
                continue;
            }
            if (rules.sends(packet.type, packet.data, packet.len, pos - 1))
                sock.write(packet.data, int32_t(packet.len));
            rules.sync.endPacket();
        }
    } catch (const StreamException& e) {
        logStreamEnd(servent, "Stream channel", e);
    }
}

void StreamSession::sendMeta(int32_t metaInterval)
{
    Channel& channel = *routed;
    Servent& servent = slot;
    FollowedChannel followed(*this, channel);
    try {
        Socket& sock = startSending();
        logDebugMessage("Starting Raw Meta stream: %s (metaint: %d)", channel.infoCopy().name.text(), int(metaInterval));
        if (!waitForChannel()) throw StreamException("Channel not ready");

        followed.join(sock);

        MetaRules rules;
        rules.meta.start(node.sys.getTime());
        if (metaInterval < 1 || metaInterval > maxMetaInterval) throw StreamException("Bad ICY Meta Interval value");
        rules.interval = uint32_t(metaInterval);

        const PreviewTerms preview = previewTermsFor(servent, node.sys.getTime());
        StreamHandoff handoff;
        handoff.kind = StreamHandoff::Kind::meta;
        handoff.rules = rules;
        handoff.preview = preview;
        followed.describe(handoff);
        if (handToLoop(std::move(handoff))) return;

        ChanPacket packet;
        uint8_t block[IcyMetadata::blockCapacity];
        // A move to a fallback keeps the interval going: the metadata blocks
        // stay where the player expects them.
        while (stillSending(servent)) {
            if (!followed.next(sock, preview, packet)) {
                rules.sync = SyncState{};
                continue;
            }
            if (rules.sends(packet.type, packet.data, packet.len)) {
                // The stream bytes up to each block, then the block.
                const uint8_t* from = packet.data;
                uint32_t left = packet.len;
                while (left > 0) {
                    const uint32_t take = std::min(left, rules.beforeBlock());
                    sock.write(from, int32_t(take));
                    from += take;
                    left -= take;
                    if (rules.passed(take)) {
                        const size_t length =
                            rules.nextBlock(followed.channel(), node.sys.getTime(), node.channels.broadcastMsgInterval, block);
                        sock.write(block, int32_t(length));
                    }
                }
            }
            rules.sync.endPacket();
        }
    } catch (const StreamException& e) {
        logStreamEnd(servent, "Stream channel", e);
    }
}

void StreamSession::sendRelay()
{
    Channel& channel = *routed;
    Servent& servent = slot;
    channel.relays.fetch_add(1, std::memory_order_relaxed);
    channel.wakeRelays();
    updateStayConnected(node.settings, channel, false);
    try {
        Socket& sock = startSending();
        logDebugMessage("Starting Velmoray stream: %s", channel.infoCopy().name.text());
        // The oldest packet held of the current upstream's: a downstream node
        // never gets what an earlier upstream left in the ring.
        moveTo(channel.freshFrom.load(std::memory_order_relaxed));

        sock.write(channelStreamMagic, int32_t(sizeof channelStreamMagic));
        ChanPacket packet;
        auto copyInto = [&packet](uint32_t type) {
            return [&packet, type](const uint8_t* data, uint32_t len, uint32_t) {
                packet.init(type, data, std::min(len, HeaderBlock::capacity));
            };
        };
        channel.headerPacket.read(copyInto(ChanPacket::typeHead));
        packet.writePacket(sock);
        channel.infoPacket.read(copyInto(ChanPacket::typeMeta));
        packet.writePacket(sock);

        StreamHandoff handoff;
        handoff.kind = StreamHandoff::Kind::relay;
        handoff.rules = std::monostate{};
        handoff.pathGeneration = relayPathGeneration;
        if (handToLoop(std::move(handoff))) return;
        while (stillSending(servent)) {
            if (channel.getRole() == ChannelRole::FREE) throw StreamException("Channel closed");
            // The node this goes to was told a path that has changed since.
            if (channel.pathGeneration.load(std::memory_order_relaxed) != relayPathGeneration) {
                logDebugMessage("Velmoray stream ended: the channel's upstream changed");
                break;
            }
            uint32_t from = pos;
            uint32_t next = channel.packets.receivePacket(from, packet, &servent.thread.active);
            if (next - from > 1) logDebugMessage("sendChannel skip: %d", int(next - from));
            moveTo(next);
            packet.writePacket(sock);
        }
    } catch (const StreamException& e) {
        logStreamEnd(servent, "Stream channel", e);
    }
    if (handedOver) return;
    lowerCount(channel.relays);
    updateStayConnected(node.settings, channel, true);
}

// ---- Playlists --------------------------------------------------------------------------

void sendPlaylist(Servent& servent, const ChannelInfo* channels, int32_t count, bool headersRead)
{
    // Tested before anything is written, so that an empty list does not leave a half-sent reply.
    // channels[0] is read further down.
    if (count <= 0 || !channels) throw StreamException("Nothing to play");
    Socket& sock = connection(servent);
    HttpStream http(&sock);
    // The rest of the request has to be read off the connection before the reply, unless the
    // caller has done so already.
    if (!headersRead)
        while (http.readHeader()) {
        }

    char base[64];
    localBaseURL(servent, base, sizeof base);
    // The first channel decides the format for the whole list, whatever types follow it.
    Playlist::Kind kind = isWindowsMedia(channels[0].contentType) ? Playlist::ASX : Playlist::M3U;

    http.writeLine("%s", httpStatusOk);
    http.writeLine("%s %s", headerServer, velmorayAgent);
    http.writeLine("%s %s", headerContentType, kind == Playlist::ASX ? mimeAsx : mimeXM3u);
    http.writeLine("Content-Disposition: inline");
    http.writeLine("Cache-Control: private");
    // No Content-Length is sent, so the end of the connection is what tells the player that the
    // list is complete.
    http.writeLine("%s %s", headerConnection, "close");
    http.writeLine("%s", "");

    Playlist playlist(kind, count);
    playlist.addChannels(base, channels, count);
    playlist.write(http);
}
