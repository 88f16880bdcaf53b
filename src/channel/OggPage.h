#pragma once
// One Ogg page as the stream carries it: the 27-byte header, the segment table
// and the body, kept together so the page can be passed on unchanged.

#include <cstdint>

class Stream;

// Byte layout of the page header.
namespace OggPageLayout {
constexpr uint32_t magicOffset = 0;  // "OggS"
constexpr uint32_t versionOffset = 4;
constexpr uint32_t flagsOffset = 5;
constexpr uint32_t granuleOffset = 6;  // 64-bit
constexpr uint32_t serialOffset = 14;
constexpr uint32_t sequenceOffset = 18;
constexpr uint32_t checksumOffset = 22;
constexpr uint32_t segmentCountOffset = 26;
constexpr uint32_t headerSize = 27;  // the segment table follows

constexpr uint8_t flagContinued = 0x01;  // the page continues the previous page's packet
constexpr uint8_t flagBeginning = 0x02;  // first page of a logical stream
}  // namespace OggPageLayout

struct OggPage {
    static constexpr uint32_t maxSegments = 255;
    static constexpr uint32_t maxBody = 65535;
    static constexpr uint32_t capacity = OggPageLayout::headerSize + maxSegments + maxBody;

    // Reads the rest of a page whose four magic bytes were just consumed; fails
    // with "OGG body too big" for a body the page cannot hold.
    void readAfterMagic(Stream& in);

    bool isBeginning() const { return data[OggPageLayout::flagsOffset] & OggPageLayout::flagBeginning; }
    bool isContinuation() const { return data[OggPageLayout::flagsOffset] & OggPageLayout::flagContinued; }
    const uint8_t* body() const { return data + headerLen; }
    uint32_t size() const { return headerLen + bodyLen; }

    uint32_t headerLen = 0;  // 27 + segment count
    uint32_t bodyLen = 0;    // sum of the segment table
    uint8_t data[capacity];
};
