#pragma once
// The packetised stream another node relays ("VMRY", then packets). Packets are
// stored as they come, except those the channel has already; the reader follows
// the header and description packets and counts gaps in the SYNC numbering,
// dropping an upstream that skips too often or brings nothing new.

#include "channel/StreamReader.h"

class PacketStreamReader : public StreamReader {
public:
    using StreamReader::StreamReader;
    void run() override;

    // How long an upstream may go without a new SYNC number before it is
    // dropped, for a channel of that bitrate (kbit/s, 0 unknown): a few
    // packets' time, at least 5 and at most 10 seconds. The relay's socket
    // time-out is the same, so a silent upstream goes as soon.
    static int32_t progressSeconds(int32_t bitrate);

private:
    void readPackets();
    // Stores the packet just read and follows what it carries.
    void storePiece();
    void takeMeta();
    void takeSync();
    // The description's skip count, kept here and published when it changes, so
    // the packet loop takes the channel's lock only on a gap or its recovery.
    void setSkips(uint32_t value);
    // True for a SYNC this channel has had already (at or up to 64 numbers
    // below the newest one stored, from this upstream or an earlier one) and
    // for the DATA after it, until the next new SYNC. Fails the upstream once
    // it has sent nothing new for progressSeconds: relays feeding each other
    // in a circle with no source have only old packets to pass round.
    bool alreadyStored();
    void keepNewest();

    static constexpr uint32_t replayWindow = 65;  // SYNC numbers 0..64 behind
    uint32_t skips = 0;
    uint32_t newest = 0;  // the newest SYNC number stored; 0: none yet
    bool newestHasData = false;  // the DATA after it was stored, by this connection
    bool droppingData = false;
    uint32_t progressAt = 0;  // when the last new SYNC came, or the connection began
    uint32_t progressLimit = 10;
};
