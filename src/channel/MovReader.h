#pragma once
// QuickTime. Every atom before the media data is collected into the channel's
// stream header, which listeners receive first; the "mdat" body then goes on in
// 4000-byte pieces once somebody listens.

#include "channel/StreamReader.h"

class MovReader : public StreamReader {
public:
    static constexpr int32_t pieceSize = 4000;
    static constexpr int32_t startDelay = 1000;  // ms after the first listener arrives

    using StreamReader::StreamReader;
    void run() override;

private:
    // Appends one header atom, its 8-byte head already read; fails with
    // "MOV section too big" when it does not fit the header block.
    void readHeaderAtom(const uint8_t* head, int64_t bodySize);
    // Streams the media data; gives whether a bump or idle result is pending.
    bool readMediaData(const uint8_t* head, int64_t bodySize);
};
