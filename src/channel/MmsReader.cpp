/*
 * Takes framed chunks one at a time from the input straight into the scratch packet and sorts them
 * by type. The loop in run reads the head, works out the payload size and reads the payload behind
 * it; data chunks are then stored, while header chunks go to takeHeader, which replaces the stream
 * header and publishes the bit rate. An unknown type or an oversized payload ends reading with an
 * exception.
 */
#include "channel/MmsReader.h"

#include "channel/AsfHeader.h"
#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/HeaderBlock.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"

static_assert(MmsChunkLayout::headSize + MmsChunkLayout::maxPayload <= ChanPacket::maxData,
              "a whole chunk must fit one packet");

void MmsReader::run()
{
    using namespace MmsChunkLayout;
    Stream& in = ch.input();
    if (in.eof()) return;
    // The chunk is read straight into the scratch packet, so it goes on as it came.
    uint8_t* chunk = piece.data;
    while (ch.isActive()) {
        if (!readFullyOrEnd(in, chunk, int32_t(headSize))) return;
        uint16_t type = getLE16(chunk + typeOffset);
        // The field counts 8 of the 12 head bytes, so a length of 1008 means a payload of 1000 and
        // a whole chunk of 1012 bytes.
        uint32_t length = getLE16(chunk + lengthOffset);
        // A length that does not even cover the head carries no payload.
        uint32_t payload = length > lengthCovers ? length - lengthCovers : 0;
        // Must come before the read: a 16-bit length allows a payload of up to 65527 bytes, far
        // beyond what the packet is sure to hold.
        if (payload > maxPayload) throw StreamException("ASF chunk too big");
        readFully(in, chunk + headSize, int32_t(payload));

        if (type == dataChunk) {
            storeSync();
            storeScratch(headSize + payload);
        } else if (type == headerChunk) {
            takeHeader(chunk, payload);
        } else {
            throw StreamException("Unknown ASF chunk");
        }
        if (turnEnds()) return;
    }
}

void MmsReader::takeHeader(const uint8_t* chunk, uint32_t payloadLength)
{
    // The block keeps the 12-byte head as well, while the parser below gets the payload only.
    ch.headerPacket().set(chunk, MmsChunkLayout::headSize + payloadLength);
    AsfHeader asf;
    asf.parse(chunk + MmsChunkLayout::headSize, payloadLength);
    logDebugMessage("ASF file prop: pnum=%d, psize=%d, br=%d", int(asf.packetCount), int(asf.packetSize),
                    int(asf.maxBitrate));
    // Bit rates are published in thousands, rounded down: 128000 gives 128.
    const int32_t bitrate = int32_t(asf.maxBitrate / 1000);
    ch.updateInfo([bitrate](ChannelInfo& info) { info.bitrate = bitrate; });
}
