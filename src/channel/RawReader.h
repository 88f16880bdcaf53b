#pragma once
// Streams the node does not frame (unknown, raw and NSV): fixed 16 KiB pieces.

#include "channel/StreamReader.h"

class RawReader : public StreamReader {
public:
    static constexpr int32_t pieceSize = 16384;

    using StreamReader::StreamReader;
    void run() override;
};
