/*
 * Checks that a cursor over a byte block reads little-endian numbers in sequence, and that running
 * out of bytes yields zeros and an overrun mark.
 */
#include <gtest/gtest.h>

#include "core/ByteCursor.h"

TEST(ByteCursorTest, ReadsLittleEndianFieldsInOrder)
{
    const uint8_t block[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    ByteCursor in(block, sizeof block);
    EXPECT_EQ(in.u8(), 0x01u);
    EXPECT_EQ(in.u16(), 0x0302u);
    EXPECT_EQ(in.u32(), 0x07060504u);
    EXPECT_EQ(in.u64(), 0x0F0E0D0C0B0A0908ull);
    EXPECT_TRUE(in.atEnd());
    EXPECT_FALSE(in.overrun());
}

TEST(ByteCursorTest, PastTheEndReadsZerosAndMarksTheOverrun)
{
    const uint8_t block[] = {0x11, 0x22, 0x33};
    ByteCursor in(block, sizeof block);
    in.skip(1);
    // Only 0x22 and 0x33 are left after the skip; they fill the two low bytes, giving 0x00003322.
    EXPECT_EQ(in.u32(), 0x3322u) << "the missing bytes read as zeros";
    EXPECT_TRUE(in.overrun());
    EXPECT_EQ(in.remaining(), 0u);

    ByteCursor skipping(block, sizeof block);
    skipping.skip(5);
    EXPECT_TRUE(skipping.overrun());
    EXPECT_TRUE(skipping.atEnd());
}

TEST(ByteCursorTest, TakeIsBoundedByItsPieceAndTheBlock)
{
    const uint8_t block[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    ByteCursor in(block, sizeof block);
    ByteCursor piece = in.take(2);
    EXPECT_EQ(piece.u32(), 0x0201u) << "a piece never reads into what follows it";
    EXPECT_TRUE(piece.overrun());
    // The parent has moved by exactly the 2 bytes it handed out, and the piece's overrun stays
    // with the piece.
    EXPECT_EQ(in.u8(), 0x03u);
    EXPECT_FALSE(in.overrun());

    ByteCursor rest = in.take(10);
    EXPECT_EQ(rest.remaining(), 2u);
    EXPECT_TRUE(in.overrun());
}
