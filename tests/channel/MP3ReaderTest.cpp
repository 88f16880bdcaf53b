/*
 * Feeds the MP3 reader with the fixture's audio, either plain or with ICY metadata blocks between
 * fixed intervals of it, and checks what arrives in the packet ring and in the track details.
 * Audio is stored in pieces of at most 16384 bytes, each as a sync packet followed by a data
 * packet, which the type letters show as SD. A piece never crosses an interval's end, where the
 * reader has to take exactly one metadata block to stay in step with the stream.
 */
#include "channel/MP3Reader.h"

#include <gtest/gtest.h>

#include "channel/ReaderTestBed.h"
#include "core/LocalFileStream.h"

namespace {

// One ICY metadata block: the length byte, then the text padded to 16-byte blocks.
Bytes metaBlock(const std::string& text)
{
    // Rounds up to whole blocks: 18 characters give (18 + 15) / 16 = 2 blocks, so 14 zero bytes
    // follow the text. Empty text gives a single zero byte. The count has to fit in one byte,
    // which limits the text to 4080 characters.
    size_t blocks = (text.size() + 15) / 16;
    return char(blocks) + text + Bytes(blocks * 16 - text.size(), '\0');
}

// The fixture's frames as an ICY stream: interval bytes, a metadata block, ...
Bytes icyStream(const Bytes& audio, size_t interval, const std::vector<Bytes>& blocks)
{
    Bytes out;
    // The stream ends right behind the last block, so audio beyond the listed intervals is not
    // sent.
    for (size_t i = 0; i < blocks.size(); ++i) out += audio.substr(i * interval, interval) + blocks[i];
    return out;
}

class MP3ReaderTest : public ReaderTest {
protected:
    MP3ReaderTest() : audio(fixtureBytes("tone.mp3")) {}

    // Reads the stream through to its end with the given interval.
    void readIcy(int32_t interval, const Bytes& stream)
    {
        // The fixture owns the input because the feed keeps a bare pointer to it, and a test may
        // ask afterwards how much was consumed.
        input = std::make_unique<ConnectionInput>(stream);
        feed->in = input.get();
        feed->metaInterval = interval;
        MP3Reader(*feed).run();
    }

    std::vector<size_t> dataLengths()
    {
        std::vector<size_t> out;
        for (const StoredPacket& p : stored())
            if (p.type == ChanPacket::typeData) out.push_back(p.bytes.size());
        return out;
    }

    Bytes audio;
    std::unique_ptr<ConnectionInput> input;
};

TEST_F(MP3ReaderTest, WithoutMetadataTheFileIsReadInSixteenKilobytePieces)
{
    LocalFileStream file;
    file.openRead(fixturePath("tone.mp3").c_str());
    feed->in = &file;
    MP3Reader(*feed).run();
    // These bounds guarantee two full pieces and a shorter third, which the expected lengths rely
    // on if the fixture file is ever replaced.
    ASSERT_GT(audio.size(), 2u * 16384);
    ASSERT_LT(audio.size(), 3u * 16384);
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{16384, 16384, audio.size() - 2 * 16384}));
    EXPECT_EQ(dataBytes(), audio);
    EXPECT_EQ(feed->refreshes, 0);
}

TEST_F(MP3ReaderTest, IntervalOf8192GivesOnePairPerInterval)
{
    readIcy(8192, icyStream(audio, 8192, {metaBlock(""), metaBlock(""), metaBlock("")}));
    EXPECT_EQ(typeLetters(), "SDSDSD");
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{8192, 8192, 8192}));
    EXPECT_EQ(dataBytes(), audio.substr(0, 3 * 8192)) << "metadata never reaches the data";
    EXPECT_EQ(feed->idleChecks, 3) << "one turn per interval";
}

TEST_F(MP3ReaderTest, IntervalOf40000GivesThreePairs)
{
    readIcy(40000, icyStream(audio, 40000, {metaBlock("StreamTitle='One';")}));
    EXPECT_EQ(typeLetters(), "SDSDSD");
    // 40000 is 2 * 16384 + 7232. The third piece is cut short so that the next byte read is the
    // length of the metadata block.
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{16384, 16384, 7232}));
    std::vector<StoredPacket> packets = stored();
    EXPECT_EQ(packets[0].syncNumber(), 1);
    // Sync and data packets alternate, so index 4 is the sync packet of the third pair, and the
    // numbering starts at 1.
    EXPECT_EQ(packets[4].syncNumber(), 3);
    EXPECT_EQ(dataBytes(), audio.substr(0, 40000));
    EXPECT_STREQ(feed->channelInfo.track.title.text(), "One");
}

TEST_F(MP3ReaderTest, MetadataTexts)
{
    struct Case {
        const char* text;  // null: a length byte of 0
        const char* title;
        const char* contact;
        int refreshes;
    };
    const std::string longTitle(300, 't');
    const std::string longMeta = "StreamTitle='" + longTitle + "';";
    // The keys are matched with their exact case, and a field that is absent leaves the old value,
    // while an empty one such as StreamUrl='' clears it. A refresh is counted for each block with
    // text, even if no field in it was recognized, but not for a length byte of 0.
    const Case cases[] = {
        {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song", "", 1},
        {nullptr, "Old title", "old contact", 0},
        {"streamtitle='lower case';STREAMURL='x';", "Old title", "old contact", 1},
        {"StreamUrl='http://example.com/';StreamTitle='No end'", "No end", "http://example.com/", 1},
        {"StreamTitle='';", "", "old contact", 1},
        {"StreamTitle='ab", "a", "old contact", 1},
        {"Other='x';StreamTitle='Kept';", "Kept", "old contact", 1},
        {"no equals sign here", "Old title", "old contact", 1},
        {longMeta.c_str(), nullptr, "old contact", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(length 0)");
        // A new feed restarts the refresh count. The old title and contact set next show which
        // fields a row leaves alone.
        feed = newFeed();
        feed->channelInfo.track.title.set("Old title");
        feed->channelInfo.track.contact.set("old contact");
        readIcy(1000, icyStream(audio, 1000, {c.text ? metaBlock(c.text) : Bytes(1, '\0')}));
        if (c.title)
            EXPECT_STREQ(feed->channelInfo.track.title.text(), c.title);
        else
            EXPECT_EQ(feed->channelInfo.track.title.text(), longTitle.substr(1, 254));
        EXPECT_STREQ(feed->channelInfo.track.contact.text(), c.contact);
        EXPECT_EQ(feed->refreshes, c.refreshes);
    }
}

TEST_F(MP3ReaderTest, OversizedMetadataKeepsOneKilobyteAndStaysInStep)
{
    // 255 blocks (4080 bytes): the title sits in the first kilobyte, the rest is padding.
    Bytes big = char(255) + std::string("StreamTitle='Big';") + Bytes(255 * 16 - 18, 'p');
    // The reader has to consume all 4080 bytes although it keeps 1024. If it stopped there, the
    // other 3056 would be taken for audio, and the next title would not be found.
    readIcy(2000, icyStream(audio, 2000, {big, metaBlock("StreamTitle='Next';")}));
    EXPECT_STREQ(feed->channelInfo.track.title.text(), "Next");
    EXPECT_EQ(dataBytes(), audio.substr(0, 4000)) << "the padding must not leak into the second interval";
    EXPECT_EQ(feed->refreshes, 2);
}

TEST_F(MP3ReaderTest, IntervalsThatNoSourceCouldMean)
{
    // Below zero: read as a stream without metadata.
    readIcy(-5, audio.substr(0, 16384 * 2));
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{16384, 16384}));

    // Huge: data flows in pieces until the source goes, and no metadata is ever read.
    feed = newFeed();
    // Inside an interval the reader waits for a full piece, so the rest of the file after two
    // pieces is not stored when the source ends. Without metadata, the same rest is stored as a
    // short last piece.
    EXPECT_EQ(failureOf([&] { readIcy(0x7FFFFFFF, audio); }), "Closed on read");
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{16384, 16384}));
    EXPECT_EQ(feed->refreshes, 0);
}

TEST_F(MP3ReaderTest, StoppingInsideALongIntervalEndsTheReader)
{
    input = std::make_unique<ConnectionInput>(audio);
    feed->in = input.get();
    feed->metaInterval = 40000;
    // The pause after the first piece is where the stop request lands.
    feed->paced = true;
    feed->readDelay = 1;
    // The stop comes from the sleep hook, so it falls after exactly one piece and needs no second
    // thread. 23616 bytes of the interval are still unread then.
    fake.onSleep = [&] { feed->active = false; };
    MP3Reader(*feed).run();
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{16384}));
    EXPECT_EQ(input->consumed(), 16384u) << "no metadata byte is read from the middle of the interval";
}

TEST_F(MP3ReaderTest, SourceGoneInsideMetadataFails)
{
    // The length byte promises 2 * 16 = 32 bytes but only 16 follow. The audio in front is already
    // stored and stays, while the unfinished block causes no refresh.
    Bytes stream = audio.substr(0, 1000) + char(2) + "StreamTitle='cut";
    EXPECT_EQ(failureOf([&] { readIcy(1000, stream); }), "Closed on read");
    EXPECT_EQ(feed->refreshes, 0);
    EXPECT_EQ(dataLengths(), (std::vector<size_t>{1000}));
}

}  // namespace
