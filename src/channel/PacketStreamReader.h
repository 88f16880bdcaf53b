#pragma once
// The packetised stream another node relays ("VMRY", then packets). Packets are
// stored as they come; the reader follows the header and description packets
// and counts gaps in the SYNC numbering, dropping an upstream that skips too often.

#include "channel/StreamReader.h"

class PacketStreamReader : public StreamReader {
public:
    using StreamReader::StreamReader;
    void run() override;

private:
    void readPackets();
    // Stores the packet just read and follows what it carries.
    void storePiece();
    void takeMeta();
    void takeSync();
    // The description's skip count, kept here and published when it changes, so
    // the packet loop takes the channel's lock only on a gap or its recovery.
    void setSkips(uint32_t value);
    // True for a SYNC of the previous upstream's numbering at or below the
    // last one stored, and for the DATA after it, until the first new SYNC.
    bool alreadyStored();

    static constexpr uint32_t replayWindow = 65;  // SYNC numbers 0..64 behind
    uint32_t skips = 0;
    uint32_t replayedUpTo = 0;  // 0: nothing to skip
    bool droppingData = false;
};
