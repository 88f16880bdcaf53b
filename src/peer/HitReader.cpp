/*
 * Decodes a hit payload front to back through one shared cursor. The constructor consumes the
 * header, nextRecord advances one record per call, and readTrailer uses up whatever records
 * remain, so records must be read before the trailer and neither can be read twice.
 */
#include "peer/HitReader.h"

#include "peer/NetPacket.h"
#include "core/ByteOrder.h"

using namespace HitLayout;

// The added 1 is the zero byte: 1998 characters pass, 1999 do not.
bool HitRecord::xmlUsable() const { return xml.startsWith("<?xml") && xml.length + 1 < xmlLimit; }

HitReader::HitReader(const NetPacket& hit) : in(hit.payload())
{
    uint8_t header[headerSize];
    in.read(header, headerSize);
    // A byte of 200 becomes -56, so nextRecord stops at once.
    count = int8_t(header[countOffset]);
    announcer = HostAddr(getBE32(header + ipOffset), getLE16(header + portOffset));
    unsolicitedFlag = getLE32(header + unsolicitedOffset);
}

bool HitReader::nextRecord(HitRecord& record)
{
    if (recordsRead >= count) return false;
    ++recordsRead;
    uint8_t fixed[recordFixedSize];
    in.read(fixed, recordFixedSize);
    record.index = getLE32(fixed + recordIndexOffset);
    record.bitrate = getLE16(fixed + recordBitrateOffset);
    record.listeners = int16_t(getLE16(fixed + recordListenersOffset));
    record.name = in.text(maxNameScan);
    record.xml = in.text(maxXmlScan);
    return true;
}

HitTrailer HitReader::readTrailer()
{
    HitRecord skipped;
    while (nextRecord(skipped)) {
    }
    HitTrailer trailer;
    uint8_t fixed[trailerFixedSize];
    in.read(fixed, trailerFixedSize);
    for (int i = 0; i < 4; ++i) trailer.vendor[i] = fixed[vendorOffset + i];
    trailer.openDataSize = int8_t(fixed[openDataSizeOffset]);
    trailer.enableMask = fixed[enableMaskOffset];
    trailer.flags = fixed[flagsOffset];
    // Read as signed, so sizes of 128 and above skip nothing.
    if (trailer.openDataSize > int8_t(openDataSize)) in.skip(uint32_t(trailer.openDataSize - openDataSize));
    uint8_t privateLength = 0;
    in.read(&privateLength, 1);
    trailer.privateData = in.view(privateLength);
    in.readWhole(trailer.serventId.id, UniqueId::size);
    return trailer;
}
