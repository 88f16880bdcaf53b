#pragma once
// Shoutcast-style title updates ("/admin.cgi?pass=...&song=...&mount=...&url="):
// reading one from the request path and applying it to the channels this node
// broadcasts.

#include <cstddef>

class ChannelManager;

// A Shoutcast title update ("/admin.cgi?pass=...&song=...&mount=...&url=...").
struct TitleUpdate {
    static constexpr size_t capacity = 256;
    char song[capacity] = {};
    char mount[capacity] = {};
    char url[capacity] = {};
    bool hasMount = false;
    bool hasUrl = false;
};
// True when the update names a song and carries the right, non-empty password.
bool parseTitleUpdate(const char* path, const char* password, TitleUpdate& out);
// Sets the track of every MP3 channel this node broadcasts (of that mount,
// when one is named) and publishes the new description.
void applyTitleUpdate(ChannelManager& channels, const TitleUpdate& update);
