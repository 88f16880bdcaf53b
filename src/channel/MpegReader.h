#pragma once
// MPEG streams: read only once somebody listens, in 4000-byte pieces.

#include "channel/StreamReader.h"

class MpegReader : public StreamReader {
public:
    static constexpr int32_t pieceSize = 4000;
    static constexpr int32_t startDelay = 2000;  // ms after the first listener arrives

    using StreamReader::StreamReader;
    void run() override;
};
