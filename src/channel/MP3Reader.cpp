#include "channel/MP3Reader.h"

#include <cstring>

#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "core/Stream.h"

namespace {

// A quoted value of fewer than three characters is empty; otherwise its quotes
// are dropped and at most 254 characters kept.
void setQuoted(FixedString& target, const char* value, size_t length)
{
    char text[255];
    size_t n = 0;
    if (length >= 3) {
        n = length - 2;
        if (n > sizeof text - 1) n = sizeof text - 1;
        std::memcpy(text, value + 1, n);
    }
    text[n] = 0;
    target.set(text);
}

bool keyIs(const char* key, size_t length, const char* name)
{
    return length == std::strlen(name) && std::memcmp(key, name, length) == 0;
}

}  // namespace

void MP3Reader::run()
{
    int32_t interval = ch.icyMetaInterval();
    // No interval, or one no source could mean: the stream carries no metadata.
    if (interval <= 0) {
        runPieces(pieceSize);
        return;
    }
    Stream& in = ch.input();
    if (in.eof()) return;
    while (ch.isActive()) {
        if (!readInterval(interval)) return;
        readMetadata();
        if (turnEnds()) return;
    }
}

bool MP3Reader::readInterval(int32_t interval)
{
    Stream& in = ch.input();
    int32_t left = interval;
    while (left > 0) {
        // A long interval would otherwise keep a stopped thread reading for minutes.
        if (!ch.isActive()) return false;
        int32_t n = left > pieceSize ? pieceSize : left;
        storeSync();
        readLive(in, n, true);
        storeScratch(uint32_t(n));
        ch.paceRead(uint32_t(n));
        left -= n;
    }
    return true;
}

void MP3Reader::readMetadata()
{
    Stream& in = ch.input();
    uint8_t blocks = 0;
    readFully(in, &blocks, 1);
    if (blocks == 0) return;

    int32_t length = int32_t(blocks) * 16;
    int32_t kept = length > metaCapacity ? metaCapacity : length;
    readFully(in, meta, kept);
    meta[kept] = 0;
    // The rest of an oversized block is skipped so the next interval starts in step.
    if (length > kept) readFully(in, piece.data, length - kept);

    ch.updateInfo([this](ChannelInfo& info) { parseMetadata(meta, info.track); });
    ch.refreshInfo();
}

void MP3Reader::parseMetadata(const char* text, TrackInfo& track)
{
    const char* p = text;
    for (;;) {
        const char* equals = std::strchr(p, '=');
        if (!equals) break;
        const char* value = equals + 1;
        const char* semicolon = std::strchr(value, ';');
        size_t valueLength = semicolon ? size_t(semicolon - value) : std::strlen(value);
        size_t keyLength = size_t(equals - p);

        if (keyIs(p, keyLength, "StreamTitle"))
            setQuoted(track.title, value, valueLength);
        else if (keyIs(p, keyLength, "StreamUrl"))
            setQuoted(track.contact, value, valueLength);

        p = value + valueLength;
        if (*p == ';') ++p;
    }
}
