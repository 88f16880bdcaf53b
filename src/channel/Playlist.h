#pragma once
// Playlists: PLS and ASX files for the desktop play action, M3U and ASX bodies
// for players, and all three read back when a fetched source is a playlist.
// Every entry written points at this node's own HTTP port.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/FixedString.h"

class ChannelInfo;
class SystemServices;
class Stream;

class Playlist {
public:
    enum Kind : int32_t { PLS = 1, M3U = 2, ASX = 3 };

    static constexpr int32_t sourceCapacity = 1000;  // a playlist a source turned out to be
    static constexpr int32_t lineCapacity = 256;

    // The capacity is fixed here; entries beyond it are ignored. Entries are
    // made as they are added: a fetched playlist usually holds a handful of
    // its thousand.
    Playlist(Kind kind, int32_t capacity);

    void addURL(const char* url, const char* title);
    // For each channel: base + "/stream/" + identifier + "." + extension, titled with its name.
    void addChannels(const char* baseURL, const ChannelInfo* channels, int32_t channelCount);

    // Fills the playlist by its kind; a stream error ends reading quietly, keeping what was read.
    void read(Stream& in);
    void write(Stream& out) const;

    // "/stream/<32 hex digits>.<extension>", the path players ask this node for.
    static FixedString streamPath(const ChannelInfo& channel);

    // The desktop play action: writes play.pls (or "<identifier>.asx" when the
    // first channel is Windows Media) into the working directory and opens it
    // with the user's player. Nothing happens for an empty list; a file that
    // cannot be written throws StreamException.
    static void playChannels(SystemServices& sys, uint16_t port, const ChannelInfo* channels, int32_t channelCount);

    Kind kind;
    int32_t count = 0;
    const int32_t capacity;
    // The first count entries are the list (setting count to 0 empties it).
    std::vector<FixedString> urls;
    std::vector<FixedString> titles;

private:
    void readPLS(Stream& in);
    void readM3U(Stream& in);
    void readASX(Stream& in);
    void writePLS(Stream& out) const;
    void writeM3U(Stream& out) const;
    void writeASX(Stream& out) const;
};
