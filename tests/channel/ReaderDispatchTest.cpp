#include "channel/ReaderDispatch.h"

#include <gtest/gtest.h>

#include "channel/ChannelFixture.h"
#include "channel/ReaderTestBed.h"
#include "core/BufferStream.h"
#include "core/LocalFileStream.h"
#include "formats/XmlDocument.h"

namespace {

class ReaderDispatchTest : public ReaderTest {};

TEST_F(ReaderDispatchTest, ReaderFollowsSourceProtocolThenContentType)
{
    struct Case {
        SourceProtocol protocol;
        ContentType type;
        int32_t metaInterval;
        Bytes input;
        const char* line;
        const char* stored;  // packet letters the reader left
    };
    Bytes raw(2 * 16384, 'r');  // a connection delivers whole pieces or fails
    // The letters follow from the piece sizes: 8000 MPG bytes are two pieces of 4000, and the
    // 32768 raw bytes are two of 16384. The MP3 row with an interval supplies one 10000-byte piece
    // and then a zero length byte, which announces empty metadata. The OGG row has header pages
    // and no audio, so it leaves a single HEAD packet.
    const Case cases[] = {
        {SourceProtocol::VELMORAY, ContentType::MP3, 0, "VMRY" + syncPacket(1) + chanPacket("DATA", "d"),
         "Ch.3 is Velmoray", "SD"},
        {SourceProtocol::MMS, ContentType::MP3, 0, mmsChunk(0x4424, "chunk"), "Ch.3 is MMS", "SD"},
        {SourceProtocol::HTTP, ContentType::MP3, 0, raw, "Ch.3 is MP3 - meta: 0", "SDSD"},
        {SourceProtocol::HTTP, ContentType::MP3, 10000, raw.substr(0, 10000) + '\0', "Ch.3 is MP3 - meta: 10000",
         "SD"},
        {SourceProtocol::HTTP, ContentType::OGG, 0, vorbisHeaderPages(vorbisIdent(0), vorbisComment({})),
         "Ch.3 is OGG", "H"},
        {SourceProtocol::FILE, ContentType::MOV, 0, movAtom("mdat", "media"), "Ch.3 is MOV", "SD"},
        {SourceProtocol::HTTP, ContentType::MPG, 0, raw.substr(0, 8000), "Ch.3 is MPG", "SDSD"},
        {SourceProtocol::HTTP, ContentType::NSV, 0, raw, "Ch.3 is NSV", "SDSD"},
        {SourceProtocol::HTTP, ContentType::RAW, 0, raw, "Ch.3 is Raw", "SDSD"},
        {SourceProtocol::UNKNOWN, ContentType::UNKNOWN, 0, raw, "Ch.3 is Raw", "SDSD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        feed = newFeed();
        ConnectionInput in(c.input);
        feed->in = &in;
        // The MPG reader waits until somebody listens, and nothing in this loop would end that
        // wait later.
        feed->listenerCount = 1;
        feed->channelInfo.sourceProtocol = c.protocol;
        feed->channelInfo.contentType = c.type;
        feed->metaInterval = c.metaInterval;
        // The recorder is shared by all rows while the feed is not, so the row's own log line is
        // counted as a difference.
        int before = countLogged("Ch.3 is ");
        EXPECT_EQ(failureOf([&] { runFormatReader(*feed); }), "");
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(countLogged("Ch.3 is ") - before, 1);
        EXPECT_EQ(typeLetters(), c.stored);
        EXPECT_TRUE(in.eof());
    }
}

TEST_F(ReaderDispatchTest, WindowsMediaOutsideMmsIsRefused)
{
    for (ContentType type : {ContentType::WMA, ContentType::WMV}) {
        ConnectionInput in(Bytes(100, 'w'));
        feed->in = &in;
        feed->channelInfo.sourceProtocol = SourceProtocol::HTTP;
        feed->channelInfo.contentType = type;
        EXPECT_EQ(failureOf([&] { runFormatReader(*feed); }), "Ch.3 is WMA/WMV - but not MMS");
        // The refusal comes before the first read, so the input is still untouched.
        EXPECT_EQ(in.consumed(), 0u);
    }
    EXPECT_EQ(countLogged("Ch.3 is"), 0);
}

TEST_F(ReaderDispatchTest, PacedReadsSleepForTheBytesAtTheBitrate)
{
    struct Case {
        bool paced;
        int32_t bitrate;  // kbit/s
        int32_t forceReadDelay;
        uint32_t bytes;
        int64_t sleptMs;
    };
    // The wait is bytes * 1000 / (bitrate * 1024 / 8) milliseconds plus the forced delay. At 128
    // kbit/s and a delay of 5, 16384 bytes give 1000 + 5. A bitrate of zero or below drops the
    // first part only, and an unpaced feed skips both.
    const Case cases[] = {
        {true, 128, 0, 16384, 1000},  // 16 KiB/s
        {true, 64, 0, 4000, 488},     // 4000 * 1000 / 8192, rounded down
        {true, 128, 5, 16384, 1005},
        {true, 128, 0, 0, 0},
        {false, 128, 5, 16384, 0},
        {true, 0, 0, 16384, 0},  // no bitrate to pace by
        {true, 0, 7, 16384, 7},
        {true, -1, 0, 16384, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.paced << " " << c.bitrate << " " << c.forceReadDelay << " " << c.bytes);
        feed->paced = c.paced;
        feed->channelInfo.bitrate = c.bitrate;
        feed->readDelay = c.forceReadDelay;
        int64_t before = fake.slept;
        feed->paceRead(c.bytes);
        EXPECT_EQ(fake.slept - before, c.sleptMs);
    }
}

TEST_F(ReaderDispatchTest, PacedFileReadsAtItsBitrate)
{
    // The 12-second fixture at 32 kbit/s takes about twelve seconds to read.
    LocalFileStream file;
    file.openRead(fixturePath("tone.mp3").c_str());
    feed->in = &file;
    feed->channelInfo.contentType = ContentType::MP3;
    feed->channelInfo.bitrate = 32;
    feed->paced = true;
    runFormatReader(*feed);
    size_t bytes = fixtureBytes("tone.mp3").size();
    // 32 kbit/s is 4096 bytes a second. Each piece's wait is rounded down by less than a
    // millisecond and the file is read in three pieces, hence the tolerance of 3.
    EXPECT_NEAR(double(fake.slept), double(bytes) * 1000 / 4096, 3.0);
}

// The reader operations on a real channel slot of the channel manager.
class ChannelReaderTest : public ChannelFixture {
protected:
    // The inputs die with this fixture, before the slots are reset.
    ~ChannelReaderTest() override
    {
        // Members are destroyed after this body, so file and connection still exist while the
        // slots let go of them. Going through every slot saves tracking which ones a test used.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) cm->channel(i).setInput(nullptr);
    }

    Channel& fileChannel(const char* fixture, ContentType type)
    {
        Channel& ch = addChannel("Reader", ChannelStatus::BROADCAST);
        ch.info.contentType = type;
        file.openRead(fixturePath(fixture).c_str());
        ch.setInput(&file);
        // The tests call runReader directly and start no channel thread, so the flag is set by
        // hand.
        ch.thread.active = true;
        return ch;
    }

    LocalFileStream file;
    std::unique_ptr<ConnectionInput> connection;
};

TEST_F(ChannelReaderTest, RunReaderFillsTheChannelRing)
{
    Channel& ch = fileChannel("tone.mp3", ContentType::MP3);
    ch.runReader();
    // Three pieces, each a SYNC and a DATA packet, give packet numbers 0 to 5.
    EXPECT_EQ(ch.packets.nextNumber(), 6u);
    EXPECT_EQ(ch.syncNumber, 3);
    EXPECT_TRUE(logged("Ch." + std::to_string(ch.index) + " is MP3 - meta: 0"));
}

TEST_F(ChannelReaderTest, ReadingAnnouncesThePlayingChannelsFirstWhenRelayBroadcastIsOn)
{
    servents.relayBroadcast = 0;
    Channel& ch = fileChannel("tone.mp3", ContentType::MP3);
    ch.runReader();
    EXPECT_TRUE(net.hits.empty());

    servents.relayBroadcast = 30;
    // The first run left the file at its end; rewinding gives the second run something to read.
    file.rewind();
    ch.runReader();
    ASSERT_EQ(net.hits.size(), 1u);
    EXPECT_EQ(net.hits[0].channelIndex, ch.index);
}

TEST_F(ChannelReaderTest, BumpAndManagerSettingsReachTheReader)
{
    Channel& ch = fileChannel("tone.mpg", ContentType::RAW);
    ch.bump();
    // The lambda turns the outcome into text: the message of a StreamException, or an empty string
    // after a normal end. An exception of another type escapes and fails the test.
    EXPECT_EQ([&] {
        try {
            ch.runReader();
        } catch (StreamException& e) {
            return std::string(e.what());
        }
        return std::string();
    }(), "Bumped");
    EXPECT_FALSE(ch.bumped);

    // 160 KiB at 128 kbit/s is ten seconds; forceReadDelay adds one and a half.
    ch.paceReads = true;
    ch.info.bitrate = 128;
    cm->forceReadDelay = 1500;
    uint32_t before = fake.getTime();
    ch.paceRead(163840);
    // The 11.5 seconds slept show up as 11, since this clock is read in whole seconds.
    EXPECT_EQ(fake.getTime() - before, 11u);
}

TEST_F(ChannelReaderTest, RelayedDescriptionReachesTheHitListOfTheChannel)
{
    Channel& ch = addChannel("Relayed", ChannelStatus::RECEIVE);
    ch.info.sourceProtocol = SourceProtocol::VELMORAY;
    // The hit list has to exist beforehand, as the lookup by id at the end expects the relayed
    // details in it.
    addHit(ch.info);

    // The copy keeps the channel's id, so the description sent back is about the same channel and
    // differs only in genre and title.
    ChannelInfo upstream = ch.info;
    upstream.genre.set("Jazz");
    upstream.track.title.set("Upstream Song");
    std::unique_ptr<XmlNode> element = upstream.makeChannelElement(upstream.getUptime(fake.getTime(), cm->maxUptime));
    element->addChild(upstream.makeTrackElement());
    XmlDocument doc;
    doc.setRoot(std::move(element));
    char text[4096];
    BufferStream meta(text, sizeof text);
    doc.write(meta);

    // After the write, meta.pos is the length of the XML, which cuts off the unused rest of the
    // buffer. The input is a fixture member because the slot points to it until the destructor
    // detaches it. It ends right after the one META packet, which ends the reader.
    connection = std::make_unique<ConnectionInput>("VMRY" + chanPacket("META", Bytes(text, size_t(meta.pos))));
    ch.setInput(connection.get());
    ch.thread.active = true;
    ch.runReader();

    EXPECT_STREQ(ch.info.track.title.text(), "Upstream Song");
    ChannelInfo listed;
    ASSERT_TRUE(cm->hitLists().hitListById(ch.info.id, &listed));
    EXPECT_STREQ(listed.genre.text(), "Jazz");
    EXPECT_STREQ(listed.track.title.text(), "Upstream Song");
}

}  // namespace
