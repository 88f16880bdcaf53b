// The bitrate read from MPEG audio and ADTS frame headers, for sources that
// name none.

#include "channel/FrameBitrate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/MP3Reader.h"
#include "channel/RawReader.h"
#include "channel/ReaderTestBed.h"

namespace {

using Bytes = std::string;

// One MPEG audio frame: its header (second byte b1, bitrate index, sample-rate
// index, padding) and zero bytes to the length the header gives.
Bytes mpegFrame(uint8_t b1, uint8_t rateIndex, uint8_t sampleIndex, uint32_t length)
{
    Bytes frame(length, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(b1);
    frame[2] = char(rateIndex << 4 | sampleIndex << 2);
    return frame;
}

// One ADTS frame of that length at that sample-rate index, one block of 1024 samples.
Bytes adtsFrame(uint8_t sampleIndex, uint32_t length)
{
    Bytes frame(length, '\0');
    frame[0] = char(0xFF);
    frame[1] = char(0xF1);  // MPEG-4, layer 0, no checksum
    frame[2] = char(1 << 6 | sampleIndex << 2);  // AAC LC
    frame[3] = char(length >> 11 & 3);
    frame[4] = char(length >> 3 & 0xFF);
    frame[5] = char((length & 7) << 5 | 0x1F);
    frame[6] = char(0xFC);  // buffer fullness, one block
    return frame;
}

Bytes repeat(const Bytes& frame, int times)
{
    Bytes out;
    for (int i = 0; i < times; ++i) out += frame;
    return out;
}

int32_t bitrateOf(const Bytes& bytes) { return frameBitrate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

}  // namespace

TEST(FrameBitrate, RunsOfFramesGiveTheirBitrate)
{
    // MPEG-1 layer III at 44.1 kHz, 128 kbit/s: 417 bytes, 418 with padding.
    Bytes padded = mpegFrame(0xFB, 9, 0, 418);
    padded[2] = char(padded[2] | 0x02);
    const Bytes mp3at128 = mpegFrame(0xFB, 9, 0, 417);
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t kbits;
    } cases[] = {
        {"MPEG-1 layer III, 128 kbit/s", repeat(mp3at128, 10), 128},
        {"with padded frames", repeat(mp3at128 + padded, 6), 128},
        {"MPEG-1 layer III, 320 kbit/s at 48 kHz", repeat(mpegFrame(0xFB, 14, 1, 960), 5), 320},
        {"MPEG-2 layer III, 32 kbit/s at 22.05 kHz", repeat(mpegFrame(0xF3, 4, 0, 104), 8), 32},
        {"MPEG-1 layer II, 192 kbit/s at 48 kHz", repeat(mpegFrame(0xFD, 10, 1, 576), 5), 192},
        {"after a tag and stray bytes", Bytes("ID3\x03\0\0\0\0\0\x0a" "0123456789\xFF\xFB", 22) + repeat(mp3at128, 6), 128},
        {"variable: the average of the run", repeat(mp3at128, 4) + repeat(mpegFrame(0xFB, 13, 0, 835), 4), 192},
        {"ADTS at 44.1 kHz, 372 bytes a frame: 128 kbit/s", repeat(adtsFrame(4, 372), 10), 128},
        {"ADTS at 48 kHz, 171 bytes a frame: 64 kbit/s", repeat(adtsFrame(3, 171), 10), 64},
        {"ADTS averaging 67 kbit/s: the 64 it was set to", repeat(adtsFrame(4, 196), 10), 64},
        {"an average far from any usual rate stays", repeat(adtsFrame(4, 1742), 10), 600},
        {"three frames are not enough", repeat(mp3at128, 3), 0},
        {"a header whose next frame is not where it says", mp3at128 + Bytes(50, 'x') + repeat(mp3at128, 3), 0},
        {"free format carries no bitrate", repeat(mpegFrame(0xFB, 0, 0, 417), 10), 0},
        {"reserved sample rate", repeat(mpegFrame(0xFB, 9, 3, 417), 10), 0},
        {"no frames at all", Bytes(5000, '\xFF'), 0},
        {"empty", Bytes(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(bitrateOf(c.bytes), c.kbits) << c.what;
}

class BitrateFromFrames : public ReaderTest {};

// A source that named no bitrate gets the one its frames carry; a named one
// stays, and so does the channel's identifier.
TEST_F(BitrateFromFrames, ReadersOfMp3AndUnknownTypesTakeTheFramesBitrateWhenNoneWasNamed)
{
    const Bytes mp3 = fixtureBytes("tone.mp3");  // 32 kbit/s
    const Bytes aac = repeat(adtsFrame(3, 171), 200);
    struct Case {
        ContentType type;
        int32_t declared;
        const Bytes* stream;
        int32_t expected;
    } cases[] = {
        {ContentType::MP3, 0, &mp3, 32},     {ContentType::MP3, 96, &mp3, 96},
        {ContentType::UNKNOWN, 0, &aac, 64}, {ContentType::UNKNOWN, 0, &mp3, 32},
        {ContentType::RAW, 0, &aac, 0},  // declared as binary: left alone
    };
    for (const Case& c : cases) {
        feed = newFeed();
        feed->channelInfo.contentType = c.type;
        feed->channelInfo.bitrate = c.declared;
        feed->channelInfo.id.fromText("0123456789ABCDEF0123456789ABCDEF");
        ConnectionInput input(*c.stream);
        feed->in = &input;
        // The stream's end inside a piece fails the read; what was read counts.
        failureOf([&] {
            if (c.type == ContentType::MP3)
                MP3Reader(*feed).run();
            else
                RawReader(*feed).run();
        });
        EXPECT_EQ(feed->channelInfo.bitrate, c.expected) << getTypeName(c.type) << " declared " << c.declared;
        EXPECT_STREQ(UniqueId::Text(feed->channelInfo.id).text, "0123456789ABCDEF0123456789ABCDEF");
        EXPECT_EQ(feed->refreshes, 0) << "published with the next description";
    }
    EXPECT_EQ(countLogged("Ch.3 bitrate from its frames: 32 kbit/s"), 2);
}
