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
    void takeMeta();
    void takeSync();
    // The description's skip count, kept here and published when it changes, so
    // the packet loop takes the channel's lock only on a gap or its recovery.
    void setSkips(uint32_t value);

    uint32_t skips = 0;
};
