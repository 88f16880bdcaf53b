/*
 * Runs the MMS reader over chunked ASF streams, some cut from a real fixture file and some built
 * by hand with wrong sizes. The header chunk is kept whole as the channel's header and parsed for
 * the bitrate, and each data chunk goes into the ring unchanged behind a sync packet. The two
 * kinds of failure differ: a header that cannot be parsed is logged and reading goes on, while a
 * chunk with a bad size or type, or one cut short, ends the reader with an error.
 */
#include "channel/MmsReader.h"

#include <gtest/gtest.h>

#include "channel/ReaderTestBed.h"

namespace {

// Starts at the highest byte and shifts down to the lowest, so the bytes 1, 2 and six zeros give
// 513. The caller makes sure that eight bytes are there, since the indexing is unchecked.
uint64_t readLe64(const Bytes& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
    return v;
}

// The fixture ASF file as a Windows Media server sends it: one header chunk
// with the header object and the data object's head, then one data chunk per
// data packet.
struct MmsFixture {
    MmsFixture()
    {
        Bytes file = fixtureBytes("tone.wma");
        // An ASF object starts with a 16-byte GUID and then its 64-bit size, which includes those
        // 24 bytes.
        size_t headerSize = size_t(readLe64(file, 16));
        // The data object's GUID, size, file identifier, packet count and reserved field: 16 + 8 +
        // 16 + 8 + 2 bytes. The packets follow directly.
        constexpr size_t dataObjectHead = 50;
        Bytes headerPayload = file.substr(0, headerSize + dataObjectHead);
        // The type is sent low byte first, so 0x4824 appears on the wire as $H and the data
        // chunks' 0x4424 as $D.
        headerChunk = mmsChunk(0x4824, headerPayload, 0);
        // The packet size is the File Properties Object's (minimum = maximum).
        size_t props = file.find(asfGuid(asfFilePropertiesGuid));
        EXPECT_NE(props, Bytes::npos);
        // The 24 skips the object's GUID and size. Two of the field's four bytes are read, enough
        // for packets below 65536 bytes.
        packetSize = uint32_t(uint8_t(file[props + 24 + 68])) | uint32_t(uint8_t(file[props + 24 + 69])) << 8;
        packetCount = uint32_t(readLe64(file, props + 24 + 32));
        bitrate = uint32_t(uint8_t(file[props + 24 + 76])) | uint32_t(uint8_t(file[props + 24 + 77])) << 8 |
                  uint32_t(uint8_t(file[props + 24 + 78])) << 16;
        stream = headerChunk;
        // Takes whole packets only and stops at the count from the header, so objects that follow
        // the packets, such as an index, are not sent as data.
        for (size_t pos = headerSize + dataObjectHead, seq = 1; pos + packetSize <= file.size() && seq <= packetCount;
             pos += packetSize, ++seq) {
            dataChunks.push_back(mmsChunk(0x4424, file.substr(pos, packetSize), uint32_t(seq)));
            stream += dataChunks.back();
        }
    }

    Bytes headerChunk;
    std::vector<Bytes> dataChunks;
    Bytes stream;
    uint32_t packetSize = 0, packetCount = 0, bitrate = 0;
};

class MmsReaderTest : public ReaderTest {
protected:
    void readStream(const Bytes& stream)
    {
        input = std::make_unique<ConnectionInput>(stream);
        feed->in = input.get();
        MmsReader(*feed).run();
    }

    std::unique_ptr<ConnectionInput> input;
};

TEST_F(MmsReaderTest, FixtureHeaderChunkIsTheHeaderAndDataChunksGoOnAsTheyCame)
{
    MmsFixture mms;
    ASSERT_GT(mms.dataChunks.size(), 2u);
    ASSERT_GT(mms.packetSize, 0u);
    feed->paced = true;
    // A wrong value on purpose, to show that the one in the header replaces it.
    feed->channelInfo.bitrate = 1;
    readStream(mms.stream);

    EXPECT_EQ(header(), mms.headerChunk);
    std::vector<StoredPacket> packets = stored();
    // Each chunk leaves two packets: the sync packet at 2 * i, numbered from 1, and the chunk
    // itself with its head at 2 * i + 1.
    ASSERT_EQ(packets.size(), 2 * mms.dataChunks.size());
    for (size_t i = 0; i < mms.dataChunks.size(); ++i) {
        EXPECT_EQ(packets[2 * i].syncNumber(), int32_t(i + 1));
        EXPECT_EQ(packets[2 * i + 1].bytes, mms.dataChunks[i]) << i;
    }
    EXPECT_EQ(fake.slept, 0) << "chunks are never paced";

    // The header gives bits per second and the channel keeps thousands of them, rounded down.
    EXPECT_EQ(feed->channelInfo.bitrate, int32_t(mms.bitrate / 1000));
    // The header object's size sits behind the 12 bytes of chunk head and the 16 of its GUID.
    EXPECT_TRUE(logged("ASF: 75B22630-668E-11CF-A6D900AA0062CE6C (ASF_Header_Object)= " +
                       std::to_string(readLe64(mms.headerChunk, 12 + 16)) + " : 0\n"));
    EXPECT_EQ(countLogged("ASF: 8CABDCA1-A947-11CF-8EE400C00C205365 (ASF_File_Properties_Object)= 104 : 0"), 1);
    EXPECT_EQ(countLogged("ASF: B7DC0791-A9B7-11CF-8EE600C00C205365 (ASF_Stream_Properties_Object)= "), 1);
    EXPECT_TRUE(logged("ASF file prop: pnum=" + std::to_string(mms.packetCount) + ", psize=" +
                       std::to_string(mms.packetSize) + ", br=" + std::to_string(mms.bitrate)));
}

TEST_F(MmsReaderTest, AsfLinesAreWrittenWhateverTheLogSettings)
{
    MmsFixture mms;
    // Turns the switchable log lines off. The object lines still appear, but the one about the
    // headers does not.
    logSwitches().mask = 0;
    readStream(mms.headerChunk);
    EXPECT_EQ(countLogged("ASF: 75B22630"), 1);
    EXPECT_EQ(countLogged("ASF Headers"), 0);
}

TEST_F(MmsReaderTest, HeaderParseFailuresAreLoggedAndTheHeaderIsStillKept)
{
    // Placed ahead of the file properties in the good row, so the parser has to step over an
    // object by its size to reach the bitrate.
    Bytes streamProps = asfObject(asfStreamPropertiesGuid, Bytes(50, 's'));
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;  // the "ASF: %s" line, or null
        int32_t bitrate;
    };
    // The limit for one object is 8192 bytes besides its 24-byte head, and the big row exceeds it
    // by one. The row with a size of 2 to the power 32 has zeros in its low 32 bits, so a parser
    // that dropped the high half would see 0. Where no complete file properties are accepted, the
    // bitrate ends up as 0.
    const Case cases[] = {
        {"good", asfHeaderObject(2, streamProps + asfFileProperties(10, 3200, 3200, 64000)), nullptr, 64},
        {"packet sizes differ", asfHeaderObject(1, asfFileProperties(10, 3200, 3000, 64000)),
         "ASF: ASF packetsizes (min/max) must match", 0},
        {"object too big", asfHeaderObject(2, asfGuid(asfStreamPropertiesGuid) + le64(24 + 8193) + Bytes(100, 'x')),
         "ASF: ASF object too big", 0},
        {"size above 32 bits", asfHeaderObject(1, asfGuid(asfStreamPropertiesGuid) + le64(uint64_t(1) << 32)),
         "ASF: ASF object too big", 0},
        {"size below its head", asfHeaderObject(1, asfGuid(asfStreamPropertiesGuid) + le64(10)),
         "ASF: ASF object too big", 0},
        // The count claims more objects than the chunk holds: the parse ends with the chunk.
        {"count beyond the chunk", asfHeaderObject(0xFFFFFFFF, asfFileProperties(7, 100, 100, 32000)), nullptr, 32},
        {"file properties cut short", asfHeaderObject(1, asfFileProperties(7, 100, 100, 32000).substr(0, 60)), nullptr,
         0},
        {"payload ends inside the head", asfGuid(asfHeaderGuid).substr(0, 10), nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed = newFeed();
        // Starts at a value no row expects, so a result of 0 proves that the old bitrate was
        // cleared and not just left alone.
        feed->channelInfo.bitrate = 128;
        Bytes chunk = mmsChunk(0x4824, c.payload);
        // The log keeps growing from row to row, so only the difference counts. The prefix matches
        // the error lines but not the object lines, which go on with a GUID.
        int errorsBefore = countLogged("ASF: ASF");
        EXPECT_EQ(failureOf([&] { readStream(chunk); }), "");
        EXPECT_EQ(header(), chunk);
        EXPECT_EQ(feed->channelInfo.bitrate, c.bitrate);
        EXPECT_EQ(countLogged("ASF: ASF") - errorsBefore, c.error ? 1 : 0);
        if (c.error) {
            EXPECT_TRUE(logged(c.error));
        }
    }
}

TEST_F(MmsReaderTest, ChunksThatLieAboutThemselves)
{
    struct Case {
        const char* name;
        Bytes stream;
        const char* failure;
        const char* stored;  // packet letters left in the ring
    };
    // The size is checked before the payload is read: the row with 65535 fails as too big although
    // only 100 bytes follow. A chunk that breaks off leaves nothing in the ring, but the good
    // chunk before it stays. The empty chunk in the last row is still stored as a pair of its own,
    // hence SDSD.
    const Case cases[] = {
        {"payload above 8192", mmsChunk(0x4424, Bytes(8193, 'd')), "ASF chunk too big", ""},
        {"length field 65535", le16(0x4424) + le16(0xFFFF) + Bytes(8, '\0') + Bytes(100, 'd'), "ASF chunk too big", ""},
        {"unknown type", mmsChunk(0x4424, "ok") + mmsChunk(0x5824, "what"), "Unknown ASF chunk", "SD"},
        {"longer than what arrives", mmsChunk(0x4424, "ok") + mmsChunk(0x4424, Bytes(100, 'd')).substr(0, 60),
         "Closed on read", "SD"},
        {"head cut short", mmsChunk(0x4424, "ok") + Bytes("$D\x10", 3), "Closed on read", "SD"},
        // A length that does not cover its own head carries no payload.
        {"length below the head", le16(0x4424) + le16(3) + Bytes(8, '\0') + mmsChunk(0x4424, "next"), "", "SDSD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed = newFeed();
        EXPECT_EQ(failureOf([&] { readStream(c.stream); }), c.failure);
        EXPECT_EQ(typeLetters(), c.stored);
    }
}

}  // namespace
