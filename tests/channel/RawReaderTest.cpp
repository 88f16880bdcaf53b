#include "channel/RawReader.h"

#include <gtest/gtest.h>

#include "channel/MpegReader.h"
#include "channel/ReaderTestBed.h"
#include "core/LocalFileStream.h"

namespace {

class RawReaderTest : public ReaderTest {
protected:
    // The feed keeps a bare pointer, so the stream is a fixture member that outlives the run.
    void openFixture(const char* name)
    {
        file.openRead(fixturePath(name).c_str());
        feed->in = &file;
    }

    LocalFileStream file;
};

TEST_F(RawReaderTest, FileGoesOutAsNumberedSyncDataPairsOfSixteenKilobytes)
{
    Bytes content = fixtureBytes("tone.mpg");  // 28672 bytes: one full piece and a short last one
    openFixture("tone.mpg");
    RawReader(*feed).run();

    std::vector<StoredPacket> packets = stored();
    ASSERT_EQ(typeLetters(), "SDSD");
    EXPECT_EQ(packets[0].syncNumber(), 1);
    EXPECT_EQ(packets[1].bytes.size(), 16384u);
    EXPECT_EQ(packets[2].syncNumber(), 2);
    EXPECT_EQ(packets[3].bytes.size(), content.size() - 16384);
    EXPECT_EQ(dataBytes(), content);
    EXPECT_EQ(feed->sync, 2);
}

TEST_F(RawReaderTest, SyncNumbersCarryOnFromTheChannel)
{
    feed->sync = 41;
    // Exactly one piece, so the input is at its end afterwards and the reader stops without a
    // failing read.
    ConnectionInput in(Bytes(16384, 'x'));
    feed->in = &in;
    RawReader(*feed).run();
    EXPECT_EQ(stored()[0].syncNumber(), 42);
}

TEST_F(RawReaderTest, InputAlreadyAtItsEndStoresNothing)
{
    ConnectionInput in("");
    feed->in = &in;
    RawReader(*feed).run();
    EXPECT_EQ(feed->ring.nextNumber(), 0u);
    EXPECT_EQ(feed->idleChecks, 0);
}

TEST_F(RawReaderTest, ConnectionLostMidPieceFailsAndKeepsWhatWasStored)
{
    ConnectionInput in(Bytes(16384 * 2 + 100, 'm'));
    feed->in = &in;
    EXPECT_EQ(failureOf([&] { RawReader(*feed).run(); }), "Closed on read");
    // Two whole pieces and the SYNC of the third.
    EXPECT_EQ(typeLetters(), "SDSDS");
}

TEST_F(RawReaderTest, EachTurnEndsWithBumpIdleAndStopChecks)
{
    Bytes endless(16384 * 10, 'r');
    {
        ConnectionInput in(endless);
        feed->in = &in;
        feed->bumped = true;
        EXPECT_EQ(failureOf([&] { RawReader(*feed).run(); }), "Bumped");
        EXPECT_FALSE(feed->bumped) << "the request is used up";
        EXPECT_EQ(typeLetters(), "SD") << "the piece in hand is stored first";
    }
    {
        // A new feed brings an empty ring and zeroed counters, so the letters below belong to this
        // part alone.
        feed = newFeed();
        ConnectionInput in(endless);
        feed->in = &in;
        feed->idleAfter = 3;
        EXPECT_EQ(failureOf([&] { RawReader(*feed).run(); }), "");
        EXPECT_EQ(typeLetters(), "SDSDSD");
    }
    {
        feed = newFeed();
        ConnectionInput in(endless);
        feed->in = &in;
        feed->active = false;
        RawReader(*feed).run();
        EXPECT_EQ(feed->ring.nextNumber(), 0u);
    }
}

TEST_F(RawReaderTest, MpegWaitsForAListenerThenTwoSecondsBeforeReading)
{
    Bytes content = fixtureBytes("tone.mpg");
    openFixture("tone.mpg");
    // The hook runs inside sleep(), after the count went up, so the listener appears during the
    // third one-second wait.
    fake.onSleep = [&] {
        // Nobody listens for the first three checks.
        if (fake.sleeps == 3) feed->listenerCount = 1;
    };
    MpegReader(*feed).run();

    EXPECT_EQ(fake.slept, 3 * 1000 + 2000);
    std::vector<StoredPacket> packets = stored();
    // 28672 bytes make seven pieces of 4000 and one of 672: eight pairs, 16 packets. The loop
    // below ends at index 13, leaving the short piece at 15 to its own check.
    ASSERT_EQ(packets.size(), 2 * ((content.size() + 3999) / 4000));
    for (size_t i = 1; i + 2 < packets.size(); i += 2) EXPECT_EQ(packets[i].bytes.size(), 4000u);
    EXPECT_EQ(packets.back().bytes.size(), content.size() % 4000);
    EXPECT_EQ(dataBytes(), content);
}

TEST_F(RawReaderTest, MpegStoppedWhileWaitingReadsNothing)
{
    openFixture("tone.mpg");
    fake.onSleep = [&] {
        if (fake.sleeps == 2) feed->active = false;
    };
    MpegReader(*feed).run();
    EXPECT_EQ(feed->ring.nextNumber(), 0u);
}

}  // namespace

// From a live input, players see each part of a piece as it comes, before the
// piece is stored; the packets stored (what relays carry) stay as they were.
TEST_F(RawReaderTest, LiveInputIsShownPartByPartAndStoredInTheSamePieces)
{
    Bytes content;
    for (int i = 0; i < 16384 + 5000; ++i) content += char('a' + i % 23);
    TricklingInput in(content + Bytes(10, 'z'), 1000);
    feed->in = &in;
    size_t lastAt = 0;  // where the input was after the read before this one
    int looks = 0;
    in.onRead = [&](size_t at) {
        const uint32_t pos = feed->ring.nextNumber();
        // Only while a piece is under way with a part of it in.
        const bool firstPart = (at - 1000) % 16384 == 0;
        if (pos != 0 && !firstPart && at < 16384 + 5000) {
            // A player looking now, while the next part is read, has every part before it.
            ChanPacketRing::Held part;
            ASSERT_TRUE(feed->ring.holdPartial(pos, part)) << "at " << at;
            const size_t pieceStart = lastAt > 16384 ? 16384 : 0;
            const Bytes shown(reinterpret_cast<const char*>(part.data), part.len);
            EXPECT_EQ(shown.size(), lastAt - pieceStart) << "at " << at;
            EXPECT_TRUE(shown == content.substr(pieceStart, lastAt - pieceStart)) << "at " << at;
            ++looks;
        }
        lastAt = at;
    };
    EXPECT_EQ(failureOf([&] { RawReader(*feed).run(); }), "Closed on read");
    EXPECT_EQ(looks, 15 + 4);  // 16 parts and a short one in the first piece, 5 in the second
    // Stored as one read of 16384 bytes would have: the piece cut short by the
    // close is not stored at all.
    ASSERT_EQ(typeLetters(), "SDS");
    EXPECT_TRUE(stored()[1].bytes == content.substr(0, 16384));
}
