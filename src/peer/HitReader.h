#pragma once
// Walks the payload of a HIT packet: the header, then each channel record in
// turn, then the trailer. Nothing is copied: texts are views into the packet,
// and anything past the payload reads as zeros.

#include <cstdint>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "peer/PayloadReader.h"

struct NetPacket;

struct HitRecord {
    uint32_t index = 0;
    uint16_t bitrate = 0;
    int16_t listeners = 0;
    TextView name;
    TextView xml;  // up to its zero byte
    // Only XML that begins with "<?xml" and is shorter than the limit is used.
    bool xmlUsable() const;
};

struct HitTrailer {
    uint8_t vendor[4] = {};
    int8_t openDataSize = 0;
    uint8_t enableMask = 0;
    uint8_t flags = 0;
    TextView privateData;  // empty when it does not lie within the payload
    UniqueId serventId;    // zero when fewer than 16 bytes remain
};

class HitReader {
public:
    // Reads the header.
    explicit HitReader(const NetPacket& hit);
    // The reader points into the packet, which must outlive it.
    explicit HitReader(const NetPacket&& hit) = delete;

    // The record count as sent (signed); no records when 0 or less.
    int32_t recordCount() const { return count; }
    const HostAddr& host() const { return announcer; }
    bool unsolicited() const { return unsolicitedFlag != 0; }

    // The next channel record; false once all recordCount() were read.
    bool nextRecord(HitRecord& record);
    // Skips the records not read yet, then reads the trailer.
    HitTrailer readTrailer();

private:
    PayloadReader in;
    int32_t count = 0;
    int32_t recordsRead = 0;
    HostAddr announcer;
    uint32_t unsolicitedFlag = 0;
};
