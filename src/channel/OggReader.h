#pragma once
// Ogg Vorbis and Ogg Opus. Each page goes on as it came; the header packets at
// the start of every logical stream (three for Vorbis, two for Opus) become
// the channel's stream header, and the comment header gives the current track.

#include "channel/OggPage.h"
#include "channel/StreamReader.h"

class ByteCursor;

class OggReader : public StreamReader {
public:
    static constexpr uint32_t gatherCapacity = 65536;  // one header packet
    static constexpr uint32_t maxComment = 8192;

    using StreamReader::StreamReader;
    void run() override;

private:
    // Finds the next "OggS" and reads the page; false when the input ended
    // (or the thread stopped) before a page began.
    bool readPage();
    // Starting with the beginning-of-stream page in hand; afterwards the page in
    // hand is the first one after the headers. False when the input ended first.
    bool readVorbisHeaders();
    // One packet's pages into gather; false when the input ended after them.
    bool gatherPacket(uint32_t& gathered);
    // Walks one gathered packet's header packets; gives how many it held.
    int32_t readHeaderPackets(uint32_t gathered);
    void readIdent(ByteCursor& in);
    // The Opus header packet of that index (0, then 1); gives 1.
    int32_t readOpusHeader(uint32_t gathered, int32_t index);
    void readComment(ByteCursor& in, bool framed = true);
    void readSetup(ByteCursor& in);

    OggPage page;
    uint8_t gather[gatherCapacity];
    char comment[maxComment + 1];
};
