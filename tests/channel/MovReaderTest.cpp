/*
 * Drives MovReader over hand-built atom streams and one fixture file, then checks what is left in
 * the feed: the header block, the stored packets and the log. The expected results treat an mdat
 * body as media, sent as SYNC and DATA pairs of at most 4000 bytes, and the other atoms, together
 * with the mdat head, as header. A test with several runs takes a new feed from newFeed() between
 * them and must set listenerCount again, because the constructor did so for the first feed only.
 */
#include "channel/MovReader.h"

#include <gtest/gtest.h>

#include "channel/ReaderTestBed.h"
#include "core/LocalFileStream.h"

namespace {

class MovReaderTest : public ReaderTest {
protected:
    // One listener is present from the start; the first test sets the count back to 0 to see the
    // reader wait for one.
    MovReaderTest() { feed->listenerCount = 1; }

    void readStream(const Bytes& stream)
    {
        // The member keeps the input alive after the run: the feed gets only a raw pointer, and
        // tests still ask how much was consumed.
        input = std::make_unique<ConnectionInput>(stream);
        feed->in = input.get();
        MovReader(*feed).run();
    }

    std::vector<size_t> dataLengths()
    {
        std::vector<size_t> out;
        for (const StoredPacket& p : stored())
            if (p.type == ChanPacket::typeData) out.push_back(p.bytes.size());
        return out;
    }

    std::unique_ptr<ConnectionInput> input;
};

TEST_F(MovReaderTest, FixtureAtomsBeforeTheMediaMakeTheHeader)
{
    // ftyp (20 bytes), moov (1999), wide (8), then mdat with a body of 12146 bytes.
    Bytes content = fixtureBytes("tone.mov");
    ASSERT_EQ(content.substr(4, 4), "ftyp");
    // The type stands four bytes behind the start of its atom, after the size field, hence the -
    // 4.
    size_t mdat = content.find("mdat") - 4;
    ASSERT_EQ(mdat, 20u + 1999u + 8u);
    LocalFileStream file;
    file.openRead(fixturePath("tone.mov").c_str());
    feed->in = &file;
    feed->listenerCount = 0;
    // The listener arrives during the first sleep, so the wait ends after a single check.
    fake.onSleep = [&] { feed->listenerCount = 1; };
    MovReader(*feed).run();

    EXPECT_EQ(header(), content.substr(0, mdat + 8)) << "every atom head and body up to the mdat head";
    EXPECT_EQ(feed->header.pos, 0u) << "the header is never a packet";
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{4000, 4000, 4000, 146}));
    EXPECT_EQ(dataBytes(), content.substr(mdat + 8));
    EXPECT_EQ(typeLetters(), "SDSDSDSD");
    EXPECT_EQ(fake.slept, 1000 + 1000) << "one listener check, then the start delay";

    // The logged sizes are those of the bodies, without the 8-byte head: 20 - 8 = 12 for ftyp,
    // 1999 - 8 = 1991 for moov. The wait line gives the header length before the mdat head, 20 +
    // 1999 + 8 = 2027.
    for (const char* line : {"Ch.3 ftyp: 12", "Ch.3 moov: 1991", "Ch.3 wide: 0", "Ch.3 mdat: 12146", "mov wait: 2027",
                             "mov go", "Mov data end"})
        EXPECT_TRUE(logged(line)) << line;
}

TEST_F(MovReaderTest, HeaderAtomsBeyondSixtyFourKilobytesFailBeforeAnyMedia)
{
    // With their heads, ftyp and moov take 28 + 40008 = 40036 bytes. The 30008 of udta would make
    // 70044, past 65536, so the run fails before it gets to the mdat.
    Bytes atoms = movAtom("ftyp", Bytes(20, 'f')) + movAtom("moov", Bytes(40000, 'm')) +
                  movAtom("udta", Bytes(30000, 'u')) + movAtom("mdat", Bytes(8000, 'd'));
    EXPECT_EQ(failureOf([&] { readStream(atoms); }), "MOV section too big");
    EXPECT_EQ(feed->ring.nextNumber(), 0u);

    // Exactly 65536 bytes of header still fit.
    feed = newFeed();
    feed->listenerCount = 1;
    // One 8 is the head of moov, the other the whole of the empty wide atom.
    Bytes fits = movAtom("moov", Bytes(65536 - 8 - 8, 'm')) + movAtom("wide", "");
    EXPECT_EQ(failureOf([&] { readStream(fits); }), "");
    EXPECT_EQ(feed->header.len, 65536u);
}

TEST_F(MovReaderTest, RemainderOfTheMediaIsCountedToExactlyZero)
{
    // After 4000 + 1 bytes of media the next atom head must be read as a head.
    Bytes stream = movAtom("moov", "header") + movAtom("mdat", Bytes(4001, 'd')) + movAtom("free", "xyz");
    readStream(stream);
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{4000, 1}));
    EXPECT_TRUE(logged("Ch.3 free: 3"));
    // The mdat leaves only its 8-byte head in the header, and the free atom behind the media is
    // still appended there.
    EXPECT_EQ(header(), movAtom("moov", "header") + movAtom("mdat", Bytes(4001, 'd')).substr(0, 8) +
                            movAtom("free", "xyz"));
}

TEST_F(MovReaderTest, BumpOrIdleDuringTheMediaEndsTheReaderAfterIt)
{
    Bytes stream = movAtom("mdat", Bytes(12000, 'd')) + movAtom("free", "never read");
    // The flag is set before the run, yet it takes effect only once the mdat is through: 8 + 12000
    // bytes are consumed and the free atom stays unread.
    feed->bumped = true;
    EXPECT_EQ(failureOf([&] { readStream(stream); }), "") << "the bump ends the reader, it does not fail it";
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{4000, 4000, 4000})) << "the whole mdat goes out first";
    EXPECT_EQ(input->consumed(), 8u + 12000u);
    EXPECT_FALSE(feed->bumped);

    feed = newFeed();
    feed->listenerCount = 1;
    feed->idleAfter = 1;
    readStream(stream);
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{4000, 4000, 4000}));
    EXPECT_EQ(input->consumed(), 8u + 12000u);
}

TEST_F(MovReaderTest, EmptyMdatIsHeaderMaterial)
{
    readStream(movAtom("mdat", "") + movAtom("moov", "m"));
    EXPECT_EQ(feed->ring.nextNumber(), 0u);
    EXPECT_EQ(header(), movAtom("mdat", "") + movAtom("moov", "m"));
    EXPECT_TRUE(logged("Ch.3 mdat: 0"));
}

TEST_F(MovReaderTest, AtomsThatLieAboutTheirSize)
{
    struct Case {
        const char* name;
        Bytes stream;
        const char* failure;
        const char* stored;
    };
    // The size field counts the 8-byte head, so 4 and 0 are both impossible. In the last case 6000
    // bytes leave 5992 of media: one packet of 4000 goes out, then the SYNC of the second is
    // already stored when its DATA cannot be filled, which gives SDS.
    const Case cases[] = {
        {"size below the head", be32(4) + "moov" + Bytes(100, 'm'), "MOV section too big", ""},
        {"size 0", be32(0) + "mdat" + Bytes(100, 'm'), "MOV section too big", ""},
        {"header body cut short", movAtom("moov", Bytes(500, 'm')).substr(0, 200), "Closed on read", ""},
        {"head cut short", movAtom("ftyp", "qt  ") + Bytes(2, '\0'), "Closed on read", ""},
        {"media cut short", movAtom("mdat", Bytes(9000, 'd')).substr(0, 6000), "Closed on read", "SDS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed = newFeed();
        feed->listenerCount = 1;
        EXPECT_EQ(failureOf([&] { readStream(c.stream); }), c.failure);
        EXPECT_EQ(typeLetters(), c.stored);
    }
}

}  // namespace
