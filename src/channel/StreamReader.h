#pragma once
// The base of every stream format reader. A reader runs on the channel thread,
// cuts the channel's input into packets and stores them in the channel's ring;
// it ends when the input ends, the thread stops or the channel goes idle, and
// fails with a StreamException otherwise. Errors of the input pass through.

#include <cstdint>

#include "channel/ChanPacket.h"

class ChannelFeed;
class Stream;

class StreamReader {
public:
    explicit StreamReader(ChannelFeed& channel) : ch(channel) {}
    virtual ~StreamReader() = default;
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    virtual void run() = 0;

    // Reads exactly n bytes; fails with "End of file" when the input runs out first.
    static void readFully(Stream& in, void* dest, int32_t n);
    // The same, except that an input already at its end gives false: the stream
    // ended between two items rather than inside one.
    static bool readFullyOrEnd(Stream& in, void* dest, int32_t n);

protected:
    // Advances the channel's SYNC number and stores it as a SYNC packet.
    void storeSync();
    // Stores a packet of the bytes (cut to one packet) and gives its ring number.
    uint32_t store(uint32_t type, const void* bytes, uint32_t n);
    // Stores the first n bytes read into the scratch packet as DATA.
    void storeScratch(uint32_t n);
    // Reads n bytes into the scratch packet, the DATA packet stored next by
    // storeScratch. From an input that passes bytes on as they come (a
    // socket) players and relay streams get each part at once, before the
    // packet is whole, as the part of a packet of n bytes (one cut short is
    // stored as any other packet); the packet itself is the same. exact: a
    // short read is an "End of file";
    // otherwise an input without that ability reads once, as read does, and
    // the count it gave is returned.
    int32_t readLive(Stream& in, int32_t n, bool exact);
    // The bytes as SYNC+DATA pairs of at most one packet each, every DATA paced.
    void storeInPieces(const uint8_t* bytes, uint32_t n);
    // The end of every turn: a bump request fails with "Bumped"; true when the
    // channel is idle or the input has ended, so the reader stops.
    bool turnEnds();
    // The turn shared by the raw readers: SYNC, then one read of at most
    // pieceSize bytes stored as DATA with whatever the input delivered.
    void runPieces(int32_t pieceSize);
    // Sleeps a second at a time until a listener arrives or the thread stops.
    void waitForListener();

    ChannelFeed& ch;
    ChanPacket piece;  // scratch: readers read straight into its data
    bool filling = false;  // piece is shown to players as the packet being filled

private:
    // A channel of MP3 or of a type not read here (AAC) whose source named no
    // bitrate takes the one its first frames carry, from the first few DATA
    // packets; the channel's identifier, made from what the source said, stays.
    void learnBitrate(const uint8_t* bytes, uint32_t n);
    static constexpr int32_t bitrateProbePackets = 8;
    int32_t bitrateProbesLeft = -1;  // -1: not decided yet whether to look
};
