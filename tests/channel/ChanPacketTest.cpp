/*
 * Tests how a packet is built, written to a stream and read back, and how a header block guards
 * its capacity. The framing tests compare against byte images put together by hand, so writer and
 * reader are each checked against the format and not only against each other. Sizes sit on the
 * limits, where one byte more must be cut or refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel/ChanPacket.h"
#include "channel/HeaderBlock.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"

namespace {

// A wire image: 4 type letters, a 16-bit little-endian length field, two spare
// bytes and the payload.
std::vector<uint8_t> frame(const char* type, uint16_t lengthField, const std::string& payload)
{
    // The length field is independent of the payload, so a test can announce a length that the
    // bytes do not back up. 16385 (0x4001) goes out as 01 40.
    std::vector<uint8_t> bytes(type, type + 4);
    bytes.push_back(uint8_t(lengthField));
    bytes.push_back(uint8_t(lengthField >> 8));
    bytes.push_back(0);
    bytes.push_back(0);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace

TEST(ChanPacket, TypesAreTheirLettersMostSignificantFirst)
{
    EXPECT_EQ(ChanPacket::typeData, 0x44415441u);
    EXPECT_EQ(ChanPacket::typeHead, 0x48454144u);
    EXPECT_EQ(ChanPacket::typeMeta, 0x4D455441u);
    EXPECT_EQ(ChanPacket::typeSync, 0x53594E43u);
}

TEST(ChanPacket, BuildingCutsTheRangeToTheDataSize)
{
    std::vector<uint8_t> big(ChanPacket::maxData + 100, 0x5A);
    // Marks the last byte that still fits, so the check below proves that the cut keeps it.
    big[ChanPacket::maxData - 1] = 0x11;
    ChanPacket p(ChanPacket::typeData, big.data(), uint32_t(big.size()));
    EXPECT_EQ(p.len, ChanPacket::maxData);
    EXPECT_EQ(p.data[ChanPacket::maxData - 1], 0x11);
}

TEST(ChanPacket, SyncCarriesALittleEndianNumber)
{
    ChanPacket p;
    p.initSync(-2);
    EXPECT_EQ(p.type, ChanPacket::typeSync);
    ASSERT_EQ(p.len, 4u);
    // -2 is 0xFFFFFFFE, so its lowest byte, FE, comes first.
    EXPECT_EQ(p.data[0], 0xFE);
    EXPECT_EQ(p.data[3], 0xFF);
}

TEST(ChanPacketFraming, WritesTypeLettersLengthAndPayload)
{
    uint8_t buffer[64] = {};
    BufferStream out(buffer, sizeof buffer);
    ChanPacket p(ChanPacket::typeData, "hello", 5);
    p.writePacket(out);
    std::vector<uint8_t> expected = frame("DATA", 5, "hello");
    // Eight header bytes and five of payload make 13.
    ASSERT_EQ(out.pos, int32_t(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + out.pos), expected);
}

TEST(ChanPacketFraming, ReadsBackWhatWasWritten)
{
    uint8_t buffer[2 * ChanPacket::maxData + 64] = {};
    BufferStream stream(buffer, sizeof buffer);
    std::vector<uint8_t> payload(ChanPacket::maxData);
    // The pattern repeats only every 256 bytes, so a payload shifted by a few bytes would not
    // match.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    ChanPacket(ChanPacket::typeHead, payload.data(), uint32_t(payload.size())).writePacket(stream);
    ChanPacket(ChanPacket::typeMeta, "", 0).writePacket(stream);

    stream.rewind();
    ChanPacket in;
    in.receivePacket(stream);
    EXPECT_EQ(in.type, ChanPacket::typeHead);
    ASSERT_EQ(in.len, ChanPacket::maxData);
    EXPECT_EQ(std::memcmp(in.data, payload.data(), payload.size()), 0);
    // The same object is reused on purpose: the empty packet must replace the length of 16384 left
    // by the first.
    in.receivePacket(stream);
    EXPECT_EQ(in.type, ChanPacket::typeMeta);
    EXPECT_EQ(in.len, 0u);
}

TEST(ChanPacketFraming, RejectsLengthsAboveTheDataSize)
{
    // 16385 is one too many; 32768 and above are negative as signed and sign-extend.
    for (uint16_t field : {uint16_t(16385), uint16_t(32768), uint16_t(65535)}) {
        std::vector<uint8_t> bytes = frame("DATA", field, std::string(100, 'x'));
        BufferStream in(bytes.data(), int32_t(bytes.size()));
        ChanPacket p;
        try {
            p.receivePacket(in);
            ADD_FAILURE() << "length " << field << " accepted";
        } catch (const StreamException& e) {
            // The text is compared so that a StreamException raised for another reason does not
            // count as refusing the length.
            EXPECT_STREQ(e.what(), "Bad ChanPacket") << field;
        }
        // Even after the exception the length must stay within the data array, since the packet
        // object lives on.
        EXPECT_LE(p.len, ChanPacket::maxData);
    }
}

TEST(ChanPacketFraming, AcceptsTheLargestLength)
{
    std::vector<uint8_t> bytes = frame("DATA", 16384, std::string(16384, 'y'));
    BufferStream in(bytes.data(), int32_t(bytes.size()));
    ChanPacket p;
    p.receivePacket(in);
    EXPECT_EQ(p.len, 16384u);
    EXPECT_EQ(p.data[16383], 'y');
}

TEST(HeaderBlock, AppendThatWouldOverflowLeavesTheBlockUnchanged)
{
    static HeaderBlock block;
    std::vector<uint8_t> bytes(HeaderBlock::capacity, 1);
    // Leaves ten bytes free: eleven are refused whole, not cut, ten fill the block exactly, and
    // then a single byte is refused.
    block.set(bytes.data(), HeaderBlock::capacity - 10);
    EXPECT_FALSE(block.append(bytes.data(), 11));
    EXPECT_EQ(block.len, HeaderBlock::capacity - 10);
    EXPECT_TRUE(block.append("0123456789", 10));
    EXPECT_EQ(block.len, HeaderBlock::capacity);
    EXPECT_EQ(block.data[HeaderBlock::capacity - 1], '9');
    EXPECT_FALSE(block.append("x", 1));
}

TEST(HeaderBlock, SetCutsAndClearEmpties)
{
    static HeaderBlock block;
    std::vector<uint8_t> bytes(HeaderBlock::capacity + 5, 2);
    block.set(bytes.data(), uint32_t(bytes.size()));
    EXPECT_EQ(block.len, HeaderBlock::capacity);
    // Moved by hand so that clear has a position to reset.
    block.pos = 12;
    block.clear();
    EXPECT_EQ(block.len, 0u);
    EXPECT_EQ(block.pos, 0u);
    block.set("abc", 3);
    EXPECT_TRUE(block.append("de", 2));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data), block.len), "abcde");
}
