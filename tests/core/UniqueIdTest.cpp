/*
 * Checks the 16-byte id, from making it and turning it into text and back to mixing and comparing,
 * and then the IdList that stores such ids with a time stamp. Generated ids are predicted by a
 * second random generator with the same seed. The list tests depend on a free entry being an
 * all-zero id with stamp 0, and they move a fake clock so that the order of age is known.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/HostAddr.h"
#include "core/IdList.h"
#include "core/UniqueId.h"
#include "support/FakeServices.h"

namespace {

std::string textOf(const UniqueId& id)
{
    char text[UniqueId::textCapacity];
    id.toText(text, sizeof text);
    return text;
}

// The other fifteen bytes stay zero, so b must not be 0 where the id has to differ from a free
// list entry.
UniqueId idWithFirstByte(uint8_t b)
{
    UniqueId id;
    id.id[0] = b;
    return id;
}

}  // namespace

TEST(UniqueIdTest, GenerateTakesOneRandomPerByteAndStampsVersion)
{
    FakeServices fake;
    fake.random.seed(777);
    MwcRandom reference;
    reference.seed(777);

    UniqueId id;
    // Set so that the reset by generate() can be seen.
    id.storedAt = 5;
    id.generate(fake);

    for (int i = 0; i < 12; ++i) EXPECT_EQ(id.id[i], uint8_t(reference.next())) << "byte " << i;
    // Bytes 12 to 15 also cost a draw each, although the version replaces them. Skipping four
    // values here brings both generators level, and the next line then proves the count of
    // sixteen.
    for (int i = 12; i < 16; ++i) reference.next();
    EXPECT_EQ(fake.random.next(), reference.next()) << "exactly sixteen draws";
    EXPECT_EQ(id.version(), 4509u);
    EXPECT_EQ(id.storedAt, 0u);
    // Character 24 is where byte 12 starts. 4509 is 0x119D and is stored lowest byte first, hence
    // 9D 11 00 00.
    EXPECT_EQ(textOf(id).substr(24), "9D110000");
}

TEST(UniqueIdTest, VersionKeepsLowTwentyBits)
{
    UniqueId id;
    // Read lowest byte first, these four bytes are 0xFFF0119D; keeping the low 20 bits leaves
    // 0x0119D.
    id.id[12] = 0x9D;
    id.id[13] = 0x11;
    id.id[14] = 0xF0;
    id.id[15] = 0xFF;
    EXPECT_EQ(id.version(), 0x0119Du);
}

TEST(UniqueIdTest, TextIsUpperCaseHexByteZeroFirst)
{
    UniqueId id;
    // Gives each byte two different digits, so swapped halves would show. The values run 0x0A,
    // 0x1B, 0x2C and so on; the last, 265, wraps to 0x09.
    for (int i = 0; i < 16; ++i) id.id[i] = uint8_t(i * 17 + 10);
    EXPECT_EQ(textOf(id), "0A1B2C3D4E5F708192A3B4C5D6E7F809");

    // Five bytes hold two bytes of the id, as two digits each, and the terminator.
    char shortBuffer[5];
    id.toText(shortBuffer, sizeof shortBuffer);
    EXPECT_STREQ(shortBuffer, "0A1B");

    EXPECT_STREQ(UniqueId::Text(id).text, "0A1B2C3D4E5F708192A3B4C5D6E7F809");
    EXPECT_STREQ(UniqueId::Text(UniqueId()).text, "00000000000000000000000000000000");
}

TEST(UniqueIdTest, FromTextRoundTripsAndIgnoresCase)
{
    UniqueId upper, lower;
    upper.fromText("0A1B2C3D4E5F708192A3B4C5D6E7F809");
    lower.fromText("0a1b2c3d4e5f708192a3b4c5d6e7f809");
    EXPECT_TRUE(upper.equals(lower));
    EXPECT_EQ(textOf(upper), "0A1B2C3D4E5F708192A3B4C5D6E7F809");

    UniqueId longer;
    longer.fromText("0A1B2C3D4E5F708192A3B4C5D6E7F809.mp3");
    EXPECT_TRUE(longer.equals(upper)) << "only the first 32 characters count";
}

TEST(UniqueIdTest, FromTextOfBadTextGivesZero)
{
    // Each entry breaks the rule that the first 32 characters must all be hex digits; the space in
    // the fourth stands at index 8.
    const char* cases[] = {
        "",
        "0A1B2C3D4E5F60718293A4B5C6D7E8F",   // 31 characters
        "0A1B2C3D4E5F60718293A4B5C6D7E8FG",  // a non-hex digit
        "0A1B2C3D 4E5F60718293A4B5C6D7E8F9",
        nullptr,
    };
    for (const char* text : cases) {
        UniqueId id;
        // Old contents and an old stamp show that bad text clears the id, leaving neither the
        // former value nor a half-read one.
        std::memset(id.id, 0xAB, sizeof id.id);
        id.storedAt = 99;
        id.fromText(text);
        EXPECT_FALSE(id.isNonZero()) << (text ? text : "(null)");
        EXPECT_EQ(id.storedAt, 0u);
    }
}

TEST(UniqueIdTest, MixInSaltRestartsAfterItsEnd)
{
    UniqueId id;
    // The salt's terminator counts as a step of the cycle, so "ab" repeats every three bytes and
    // each third byte stays unchanged. Mixed into a zero id, the salt itself appears.
    id.mixIn(nullptr, "ab", nullptr, 0);
    const char expected[16] = {'a', 'b', 0, 'a', 'b', 0, 'a', 'b', 0, 'a', 'b', 0, 'a', 'b', 0, 'a'};
    EXPECT_EQ(std::memcmp(id.id, expected, 16), 0);
}

TEST(UniqueIdTest, MixInCombinesHostSaltsAndValue)
{
    HostAddr host(0x01020304, 7144);  // 1.2.3.4: least significant octet first in memory
    UniqueId id;
    for (int i = 0; i < 16; ++i) id.id[i] = uint8_t(i);
    id.mixIn(&host, "x", "yz", 0x1F0);

    const uint8_t hostBytes[4] = {4, 3, 2, 1};
    const char salt1[] = {'x', 0};
    const char salt2[] = {'y', 'z', 0};
    for (int i = 0; i < 16; ++i) {
        // Each source runs on its own cycle and all are combined by XOR. Byte 0 is 0 ^ 4 ^ 'x' ^
        // 'y' ^ 0xF0 = 0xF5; of the value 0x1F0 the low byte 0xF0 goes into each byte.
        uint8_t want = uint8_t(i ^ hostBytes[i % 4] ^ salt1[i % 2] ^ salt2[i % 3] ^ 0xF0);
        EXPECT_EQ(id.id[i], want) << "byte " << i;
    }

    UniqueId untouched;
    untouched.mixIn(nullptr, nullptr, nullptr, 0x100);
    EXPECT_FALSE(untouched.isNonZero()) << "only the low byte of value is mixed";
}

TEST(UniqueIdTest, EqualityIgnoresStoredAt)
{
    UniqueId a = idWithFirstByte(1), b = idWithFirstByte(1), c;
    // Differs from a in the first and the last byte, and its non-zero byte is the last one, so
    // isNonZero() has to look that far.
    c.id[15] = 1;
    b.storedAt = 123;
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
    EXPECT_TRUE(c.isNonZero());
    EXPECT_FALSE(UniqueId().isNonZero());
}

class IdListTest : public ::testing::Test {
protected:
    FakeServices fake{5000};
};

TEST_F(IdListTest, FreshListHasOnlyFreeEntries)
{
    IdList list(3);
    EXPECT_EQ(list.countActive(), 0);
    // With no active entry the result is the largest 32-bit value, so taking a minimum over it
    // works without a special case.
    EXPECT_EQ(list.oldestTime(), 4294967295u);
    EXPECT_TRUE(list.contains(UniqueId())) << "free entries are all zero";
    EXPECT_FALSE(list.contains(idWithFirstByte(1)));

    // A list without entries does not even find the zero id, and add() drops what it is given.
    IdList empty(0);
    EXPECT_FALSE(empty.contains(UniqueId()));
    empty.add(idWithFirstByte(1), fake.getTime());
    EXPECT_EQ(empty.countActive(), 0);
    EXPECT_EQ(empty.oldestTime(), 4294967295u);
}

TEST_F(IdListTest, AddStampsTimeAndFullListReplacesOldest)
{
    IdList list(3);
    list.add(idWithFirstByte(1), fake.getTime());
    fake.advance(10);
    list.add(idWithFirstByte(2), fake.getTime());
    fake.advance(10);
    list.add(idWithFirstByte(3), fake.getTime());
    EXPECT_EQ(list.countActive(), 3);
    EXPECT_EQ(list.oldestTime(), 5000u);
    EXPECT_FALSE(list.contains(UniqueId())) << "no free entry is left";

    fake.advance(10);
    // The stamps are 5000, 5010 and 5020 by now. The add at 5030 replaces the entry of 5000, which
    // makes 5010 the oldest and leaves the count at 3.
    list.add(idWithFirstByte(4), fake.getTime());
    EXPECT_FALSE(list.contains(idWithFirstByte(1)));
    for (uint8_t b : {2, 3, 4}) EXPECT_TRUE(list.contains(idWithFirstByte(b)));
    EXPECT_EQ(list.oldestTime(), 5010u);
    EXPECT_EQ(list.countActive(), 3);
}

TEST_F(IdListTest, ClearFreesEveryEntry)
{
    IdList list(2);
    list.add(idWithFirstByte(1), fake.getTime());
    list.clear();
    EXPECT_EQ(list.countActive(), 0);
    EXPECT_FALSE(list.contains(idWithFirstByte(1)));
    EXPECT_TRUE(list.contains(UniqueId()));
}
