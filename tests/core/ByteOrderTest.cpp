/*
 * Checks the helpers that store and load 16- and 32-bit numbers in a fixed byte order, comparing
 * the raw bytes too, so that a put and a get sharing the same wrong order cannot cancel out.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/ByteOrder.h"

TEST(ByteOrderTest, FieldsLieInTheirOrderAndRoundTrip)
{
    struct Case {
        uint32_t value;
        uint8_t little[4];
        uint8_t big[4];
    } cases[] = {
        {0x12345678u, {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}},
        {0u, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000001u, {0x01, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x01}},  // top bit never sign-extends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t b[4];
        putLE32(b, c.value);
        EXPECT_EQ(std::memcmp(b, c.little, 4), 0);
        EXPECT_EQ(getLE32(c.little), c.value);
        putBE32(b, c.value);
        EXPECT_EQ(std::memcmp(b, c.big, 4), 0);
        EXPECT_EQ(getBE32(c.big), c.value);

        // The low half comes first in little-endian order, so the same table serves: 0x12345678
        // gives 0x5678, stored as 78 56.
        uint16_t low = uint16_t(c.value);
        putLE16(b, low);
        EXPECT_EQ(std::memcmp(b, c.little, 2), 0);
        EXPECT_EQ(getLE16(c.little), low);
    }
}

TEST(ByteOrderTest, PutsTouchOnlyTheirOwnBytes)
{
    uint8_t b[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    putLE16(b + 1, 0x0102);
    const uint8_t after16[6] = {0xAA, 0x02, 0x01, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(std::memcmp(b, after16, 6), 0);
    // Written over the same place: bytes 1 to 4 change, bytes 0 and 5 stay.
    putBE32(b + 1, 0x01020304u);
    const uint8_t after32[6] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0xAA};
    EXPECT_EQ(std::memcmp(b, after32, 6), 0);
}
