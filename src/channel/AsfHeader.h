#pragma once
// The ASF Header Object carried in an MMS header chunk: the objects it holds are
// logged, and the File Properties Object gives the packet count and size and
// the stream's maximum bitrate.

#include <cstdint>

// Object layout: a 16-byte GUID (fields little-endian), a 64-bit size that
// includes this 24-byte head, then the body.
namespace AsfLayout {
constexpr uint32_t guidSize = 16;
constexpr uint32_t objectHeadSize = 24;
constexpr uint32_t maxObjectBody = 8192;
}  // namespace AsfLayout

struct AsfGuid {
    uint8_t bytes[AsfLayout::guidSize];

    bool operator==(const AsfGuid& other) const;
    // "ASF_Header_Object" and the like, or "Unknown_Object".
    const char* objectName() const;
    // As "%X-%X-%X-%02X%02X%02X%02X%02X%02X%02X%02X"; out holds at least 40 bytes.
    void format(char* out, int32_t size) const;
};

struct AsfHeader {
    // Parses the payload of a header chunk. Failures inside (an oversized object,
    // mismatched packet sizes) are logged as "ASF: %s" and end the parse; the
    // three values stay 0 unless a File Properties Object was read whole and passed.
    void parse(const uint8_t* payload, uint32_t length);

    uint32_t packetCount = 0;
    uint32_t packetSize = 0;
    uint32_t maxBitrate = 0;  // bit/s
};
