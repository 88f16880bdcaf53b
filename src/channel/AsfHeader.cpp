#include "channel/AsfHeader.h"

#include <cstdio>
#include <cstring>

#include "core/ByteCursor.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Log.h"

namespace {

// GUIDs as they lie in the stream: the first three fields little-endian.
constexpr AsfGuid headerObject = {{0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};  // 75B22630-668E-11CF-A6D9-00AA0062CE6C
constexpr AsfGuid dataObject = {{0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};  // 75B22636-668E-11CF-A6D9-00AA0062CE6C
constexpr AsfGuid filePropertiesObject = {{0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};  // 8CABDCA1-A947-11CF-8EE4-00C00C205365
constexpr AsfGuid streamPropertiesObject = {{0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};  // B7DC0791-A9B7-11CF-8EE6-00C00C205365

// File Properties body: file ID (16), file size (8), creation date (8), data
// packet count (8), play duration, send duration, preroll (8 each), then flags,
// minimum and maximum data packet size and maximum bitrate (4 each).
constexpr uint32_t filePropsBeforeCount = 32;
constexpr uint32_t filePropsAfterCount = 24;

// Reads and logs one object head; gives the object's size.
uint64_t readObjectHead(ByteCursor& in, AsfGuid& guid)
{
    in.read(guid.bytes, sizeof guid.bytes);
    uint64_t size = in.u64();
    char text[48];
    guid.format(text, sizeof text);
    logMessage("ASF: %s (%s)= %d : %d\n", text, guid.objectName(), int(uint32_t(size)), int(uint32_t(size >> 32)));
    return size;
}

}  // namespace

bool AsfGuid::operator==(const AsfGuid& other) const
{
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

const char* AsfGuid::objectName() const
{
    if (*this == headerObject) return "ASF_Header_Object";
    if (*this == dataObject) return "ASF_Data_Object";
    if (*this == filePropertiesObject) return "ASF_File_Properties_Object";
    if (*this == streamPropertiesObject) return "ASF_Stream_Properties_Object";
    return "Unknown_Object";
}

void AsfGuid::format(char* out, int32_t size) const
{
    const uint8_t* b = bytes;
    uint32_t data1 = getLE32(b);
    uint32_t data2 = getLE16(b + 4);
    uint32_t data3 = getLE16(b + 6);
    std::snprintf(out, size_t(size), "%X-%X-%X-%02X%02X%02X%02X%02X%02X%02X%02X", data1, data2, data3, b[8], b[9],
                  b[10], b[11], b[12], b[13], b[14], b[15]);
}

void AsfHeader::parse(const uint8_t* payload, uint32_t length)
{
    using namespace AsfLayout;
    packetCount = packetSize = maxBitrate = 0;
    try {
        ByteCursor in(payload, length);
        AsfGuid guid;
        readObjectHead(in, guid);
        uint32_t objects = in.u32();
        in.skip(2);  // reserved
        logChannelMessage("ASF Headers: %d", int(objects));
        // The count is the sender's word; the objects must also be there.
        for (uint32_t i = 0; i < objects && !in.atEnd(); ++i) {
            uint64_t size = readObjectHead(in, guid);
            // A size smaller than the head is as impossible as a huge one.
            if (size < objectHeadSize || size - objectHeadSize > maxObjectBody || (size >> 32) != 0)
                throw StreamException("ASF object too big");
            ByteCursor body = in.take(uint32_t(size - objectHeadSize));
            if (!(guid == filePropertiesObject)) continue;

            body.skip(filePropsBeforeCount);
            uint32_t count = uint32_t(body.u64());
            body.skip(filePropsAfterCount);
            body.u32();  // flags
            uint32_t minSize = body.u32();
            uint32_t maxSize = body.u32();
            uint32_t bitrate = body.u32();
            if (body.overrun()) continue;  // cut short: nothing in it can be trusted
            if (minSize != maxSize) throw StreamException("ASF packetsizes (min/max) must match");
            packetCount = count;
            packetSize = maxSize;
            maxBitrate = bitrate;
        }
    } catch (StreamException& e) {
        logErrorMessage("ASF: %s", e.what());
    }
}
