#pragma once
// Windows Media over HTTP ("application/x-mms-framed"): a sequence of chunks,
// header chunks becoming the channel's stream header and data chunks passed on
// whole, each rebuilt exactly as it came.

#include <cstdint>

#include "channel/StreamReader.h"

// Chunk layout, little-endian.
namespace MmsChunkLayout {
constexpr uint32_t typeOffset = 0;      // 16 bits
constexpr uint32_t lengthOffset = 2;    // 16 bits: the 8 bytes from sequenceOffset on plus the payload
constexpr uint32_t sequenceOffset = 4;  // 32 bits
constexpr uint32_t passOneOffset = 8;   // 16 bits, passed through
constexpr uint32_t passTwoOffset = 10;  // 16 bits, passed through
constexpr uint32_t headSize = 12;       // the payload follows
constexpr uint32_t lengthCovers = 8;    // head bytes counted in the length field
constexpr uint32_t maxPayload = 8192;

constexpr uint16_t headerChunk = 0x4824;  // "$H"
constexpr uint16_t dataChunk = 0x4424;    // "$D"
}  // namespace MmsChunkLayout

class MmsReader : public StreamReader {
public:
    using StreamReader::StreamReader;
    void run() override;

private:
    void takeHeader(const uint8_t* chunk, uint32_t payloadLength);
};
