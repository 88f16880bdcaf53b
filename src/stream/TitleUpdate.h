#pragma once
// Title updates an encoder sends beside its stream: the Shoutcast form
// ("/admin.cgi?pass=...&song=...&mount=...&url=") and the Icecast form
// ("/admin/metadata?mount=...&mode=updinfo&song=...", credentials in the
// Authorization header): reading one from the request and applying it to the
// channels this node broadcasts.

#include <cstddef>
#include <cstdint>

#include "core/HostAddr.h"

class ChannelManager;
class HttpStream;

// One title update, its texts URL-escaped as they came.
struct TitleUpdate {
    static constexpr size_t capacity = 256;
    char song[capacity] = {};
    char mount[capacity] = {};
    char url[capacity] = {};
    bool hasMount = false;
    bool hasUrl = false;
    bool icecast = false;  // which form it came in, for the log
};
// True when the update names a song and carries the right, non-empty password.
bool parseTitleUpdate(const char* path, const char* password, TitleUpdate& out);
// The Icecast form: true when its mode is "updinfo" and it names a song, or an
// artist or title ("artist - title" when it names both). The mount is decoded.
bool parseMetadataUpdate(const char* path, TitleUpdate& out);
// Reads the request's remaining header lines; true when one of them carries
// Basic credentials with the broadcast password.
bool readBroadcastCredentials(HttpStream& request, const char* password);
// Sets the track of every MP3 channel this node broadcasts (of that mount,
// when one is named) and publishes the new description. An update naming no
// mount that would change more than one channel changes only those whose
// encoder connected from the update's address (from), when there are any:
// two encoders on one node must not retitle each other.
void applyTitleUpdate(ChannelManager& channels, const TitleUpdate& update, const HostAddr& from = HostAddr());
// The answers an encoder waits for after an update, so it neither retries nor
// hangs: a bare status line for the Shoutcast form, the Icecast one's XML.
void answerShoutcastUpdate(HttpStream& out);
void answerIcecastUpdate(HttpStream& out);
