#include "channel/ChannelFeed.h"

#include "channel/ChannelInfo.h"
#include "channel/HeaderBlock.h"

void ChannelFeed::keepPreviousHeader()
{
    // The reader thread alone writes headerPacket, so it reads it without its
    // lock: only the previous block's is taken.
    HeaderBlock& current = headerPacket();
    if (current.len == 0) return;
    HeaderBlock& previous = previousHeader();
    previous.set(current.data, current.len);
    previous.setPos(current.pos);
}

void ChannelFeed::paceRead(uint32_t n)
{
    if (!paceReads()) return;
    // A bitrate of 0 or below says nothing about the pace; only the extra delay applies.
    int64_t bytesPerSecond = int64_t(infoCopy().bitrate) * 1024 / 8;
    if (bytesPerSecond > 0) {
        int64_t ms = int64_t(n) * 1000 / bytesPerSecond;
        if (ms > 0) sleep(int32_t(ms));
    }
    int32_t extra = forceReadDelay();
    if (extra >= 1) sleep(extra);
}
