#pragma once
// The stream session: one channel sent to one client from the channel's packet
// ring, the raw stream to a player, the same with ICY metadata blocks, or the
// packetised "VMRY" stream to a relaying node. Also the admission of a channel
// request, the preview rules for players, the stream response headers and
// playlists. Everything runs on the stream slot's own thread.

#include <cstddef>
#include <cstdint>

#include "channel/ChannelTypes.h"
#include "servent/ServentTable.h"
#include "stream/SendRules.h"

class Channel;
class ChannelInfo;
class ChannelManager;
class FixedString;
class NodeContext;
class Servent;
class Socket;
class StreamAdmission;
struct StreamHandoff;

// The role of a slot that carries a stream: one channel, the one the route
// found, sent to one client, and what the connection's senders keep.
class StreamSession {
public:
    // channel: what the request named; null when it went away before the
    // session began (the session then ends, logging so).
    StreamSession(Servent& slot, Channel* channel);
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    // Sends the channel until either side stops: to a player (isPlayer), to a
    // relaying node that asked, or, for a push, to the node that asked for it
    // after the "GIV" line. Ends quietly, logging why.
    void run(bool isPush, bool isPlayer);

    // The steps of run, each of which a test may take alone.
    // Whether the player may go on, given when it started.
    bool checkPreview(uint32_t startTime);
    // Waits up to 60 seconds for the channel to play (180 for a relay, which
    // searches that long); false when it does not or the client's connection
    // ends first.
    bool waitForChannel();
    // Reads the stream request's headers (agent, ICY metadata wish) and writes
    // the response headers for the channel's content type.
    void writeHeaders(bool isPlayer);
    // The three senders. Each ends quietly (logging why) when the client, the
    // channel or the ring gives out.
    void sendRaw();
    void sendMeta(int32_t metaInterval);
    void sendRelay();

    Servent& slot;
    NodeContext& node;
    bool wantsMetadata = false;  // the player asked for ICY metadata
    // The channel's upstream path generation when a relaying node was told
    // the path; a relay stream ends once it changes.
    uint32_t relayPathGeneration = 0;
    // The stream's place under the limits, held by whoever serves it; none for a push.
    StreamAdmission* admission = nullptr;
    // The node's stream loop took the stream over; the slot is free once run returns.
    bool handedOver = false;

    // The number of the next packet to send, shown on the slot's labels as it moves.
    uint32_t position() const { return pos; }
    void moveTo(uint32_t next);

private:
    // What every sender does first: the stream time-out on the connection,
    // the slot connected.
    Socket& startSending();
    // Hands the rest of the stream to the node's stream loop, when there is
    // one to take it; the slot is then free for the next connection.
    bool handToLoop(StreamHandoff&& stream);

    Channel* const routed;  // the channel the route found
    uint32_t pos = 0;
};

inline constexpr int32_t channelReadySeconds = 60;  // a player waits this long for the channel to play
inline constexpr int32_t relayReadySeconds = 180;   // or for a relay still searching, as long as a search
inline constexpr int32_t clientCheckMs = 1000;      // how often a waiting request looks at its client
inline constexpr int32_t requestPrefetch = 20;    // packets a relay reads for a player still connecting
inline constexpr int32_t maxWaitingSearches = ServentTable::defaultSlots / 2;  // requests waiting in a network search at once, with the default table (half the slots)

// A stream's place under the node's stream and bitrate limits, taken when the
// request is admitted and given back when the stream ends.
class StreamAdmission {
public:
    StreamAdmission() = default;
    ~StreamAdmission() { release(); }
    StreamAdmission(const StreamAdmission&) = delete;
    StreamAdmission& operator=(const StreamAdmission&) = delete;
    // Moved with the stream when another thread serves it on.
    StreamAdmission(StreamAdmission&& other) noexcept { *this = std::move(other); }
    StreamAdmission& operator=(StreamAdmission&& other) noexcept;

    // Takes a place for a stream of kbits; false (and nothing held) when the
    // places taken, this one included, would pass either limit (0: none).
    bool take(ServentTable& table, int32_t kbits, int32_t maxStreams, int32_t maxKbits);
    void release();

private:
    ServentTable* table = nullptr;
    int32_t held = 0;  // kbit/s
};

// The channel a "/stream/", "/channel/" or "/pls/" request names, after the
// allow bit, the stream and bitrate limits and the network search. text is the
// path after the prefix; its options ("?ip=...") are cut off and acted on.
// A stream that is admitted takes its place in admission, when given, for as
// long as that lives. Throws HTTPException to refuse.
Channel* getChannelForRequest(Servent& servent, char* text, StreamAdmission* admission = nullptr);

// The channel an encoder broadcasts under this mount ("/live", "/live.mp3"), as
// players of Icecast-style servers ask for it; the path's options are ignored.
// Null when no broadcast has that mount.
Channel* broadcastForMount(ChannelManager& channels, const char* path);

// Whether a path nobody publishes is still one a player asks a mount by, to
// be told 404 rather than 400: a mount the settings name, or a path whose
// last part has no extension or a stream's ("/live", "/radio/high.mp3"), no
// longer than a mount can be.
// Pages and files ("/index.html", "/favicon.ico") and the admin paths are not.
bool looksLikeMount(const ChannelManager& channels, const char* path);

// Where a new player of the channel starts in its ring: playerBacklog seconds
// of the stream behind the newest packet, never before floor.
uint32_t playerStart(const NodeContext& node, const Channel& channel, uint32_t floor);
// The channel a player of this mount moves to when its channel ends (the
// mount's fallback, named in target), when it plays the same kind of stream;
// null otherwise.
Channel* fallbackChannel(NodeContext& node, const FixedString& mount, ContentType type, char* target, size_t targetSize);

// May this player start a stream now.
bool previewAllowed(const Servent& servent);

// A playlist of the channels pointing at this node, as the client reaches it;
// headersRead tells whether the request's headers were consumed already.
void sendPlaylist(Servent& servent, const ChannelInfo* channels, int32_t count, bool headersRead);
