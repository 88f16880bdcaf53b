#pragma once
// The ICY metadata blocks a player that asked for them receives after every
// metadata interval of stream bytes: the track title (or, in turns, the
// broadcast message) and the channel's URL, sent again only when they change.

#include <cstddef>
#include <cstdint>

#include "core/FixedString.h"

class ChannelInfo;

class IcyMetadata {
public:
    // One length byte and up to 255 sixteen-byte units.
    static constexpr size_t blockCapacity = 1 + 16 * 255;

    // Before the first block: nothing sent yet, the message shown first.
    void start(uint32_t now);

    // Fills block with what follows the next interval and gives its length: a
    // single zero byte while title and URL stay as last sent. messageInterval
    // is how many seconds the message and the title take turns, 0 = never.
    size_t nextBlock(const ChannelInfo& info, uint32_t now, int32_t messageInterval, uint8_t (&block)[blockCapacity]);

    // The last block nextBlock made with a title in it, made again, for
    // whoever has to send the rest of it.
    size_t repeatBlock(uint8_t (&block)[blockCapacity]) const;

    // Formats one block for a title and a URL, both already metadata-safe.
    static size_t formatBlock(const char* title, const char* url, uint8_t (&block)[blockCapacity]);

private:
    FixedString lastTitle;
    FixedString lastURL;
    uint32_t lastMessageTime = 0;
    bool showMessage = true;
};
