#pragma once
// A broadcast this node fetches itself: from an HTTP (Shoutcast, Icecast or
// plain) server, a Windows Media server over HTTP, or a local file. The source
// thread fetches the channel's sourceURL, follows redirects and playlists, hands
// the connection or file to the stream readers and starts again whenever the
// source ends or fails, until the channel is stopped.

#include <cstdint>

#include "channel/Playlist.h"
#include "core/FixedString.h"

class Channel;
class HttpStream;
class LocalFileStream;
class Stream;
struct ThreadRecord;

class ChannelSource {
public:
    static constexpr int32_t failurePause = 1000;    // ms after a failed attempt
    // A source that ends normally sooner than this after its fetch began (a short
    // file, an empty playlist) waits failurePause before the next fetch, as a
    // failed one does; a longer stream is fetched again at once.
    static constexpr uint32_t shortRunSeconds = 10;
    static constexpr int32_t maxPlaylistDepth = 4;   // playlists inside playlists, counting the first
    static constexpr uint16_t defaultHttpPort = 80;
    static constexpr const char* mmsAgent = "NSPlayer/4.1.0.3856";

    explicit ChannelSource(Channel& channel) : ch(channel) {}

    // The body of the channel's source thread; the record's data is the channel.
    // Ends the channel's thread (and frees its slot) when the thread is stopped.
    static int threadMain(ThreadRecord* record);

    // Fetches sourceURL, then whatever each attempt names next, while the thread runs.
    void run();

    // One attempt at url: connects or opens, follows a playlist, reads the stream.
    // Gives the target of a redirect, or an empty text. Errors are logged here,
    // paused after, and never passed on. A source that ended within
    // shortRunSeconds is paused after too, unless it redirects. What a server
    // names (redirect targets, entries of its playlists) is followed only to
    // http:// and mms:// URLs.
    FixedString fetch(const char* url);

private:
    // What opening the source told: where it redirects, whether it is a playlist.
    struct Opened {
        FixedString redirect;  // a "Location:" target
        bool moved = false;    // the answer was 302
        bool isPlaylist = false;
        Playlist::Kind playlistKind = Playlist::M3U;
        bool chunked = false;  // "Transfer-Encoding: chunked": the body comes in chunks
    };

    // HTTP and MMS: connects, sends the request and reads the answer's headers.
    // The connection becomes the channel's sock.
    Opened openHttp(const char* address);
    // FILE: opens the file; its extension names its type or playlist kind.
    Opened openFile(const char* path, LocalFileStream& file);
    void sendRequest(Stream& out, const char* hostText, const char* path, bool mms);
    void applyHeaders(HttpStream& http, Opened& opened);

    // Reads the playlist from the opened source, closes the source, then plays
    // the entries in turn while the thread runs.
    void followPlaylist(Playlist::Kind kind, Stream& from);
    void playEntries(Playlist& list);
    // The opened source is the stream: the readers take it from here.
    void readStream(Stream& from);

    bool threadActive() const;

    Channel& ch;
    int32_t depth = 0;  // playlists being played around the current attempt
    // The playlist being played, or one around it, came from a server: its
    // entries may only lead to the network, never to a local file.
    bool inNetworkPlaylist = false;
};
