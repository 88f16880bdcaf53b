#pragma once
// MP3 with or without ICY metadata. With a metadata interval every interval of
// stream bytes is followed by a length byte and length x 16 bytes of text such
// as StreamTitle='...';StreamUrl='...'; which become the current track.

#include "channel/StreamReader.h"

struct TrackInfo;

class MP3Reader : public StreamReader {
public:
    static constexpr int32_t pieceSize = 16384;
    static constexpr int32_t metaCapacity = 1024;  // metadata bytes kept per block

    using StreamReader::StreamReader;
    void run() override;

    // Takes StreamTitle and StreamUrl out of one metadata text (exact-case keys).
    static void parseMetadata(const char* text, TrackInfo& track);

private:
    // One interval of stream bytes, then its metadata block. False when the thread stopped inside it.
    bool readInterval(int32_t interval);
    void readMetadata();

    char meta[metaCapacity + 1];
};
