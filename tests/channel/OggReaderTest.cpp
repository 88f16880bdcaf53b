/*
 * Runs OggReader over Ogg streams, one from a fixture file and the rest built in memory, and
 * checks what it leaves in the feed: the stream header, the stored packets, the track texts and
 * the bitrate, along with the log. The input has to be in feed->in before run() starts, and the
 * checks look at the feed once the run has ended. Where a test runs the reader again on unrelated
 * input, newFeed() comes first so that bitrate, texts and packet numbers start afresh. The log
 * does not start over with the feed, so counts of logged lines add up across runs within a test.
 */
#include "channel/OggReader.h"

#include <gtest/gtest.h>

#include "channel/ReaderTestBed.h"
#include "core/LocalFileStream.h"

namespace {

// The pages of an Ogg file, each as its bytes.
std::vector<Bytes> pagesOf(const Bytes& file)
{
    // Walks the file by the Ogg page layout: a 27-byte head whose last byte counts the segments, a
    // table with one length byte per segment, then the body. A page with two segments of 255 and
    // 10 bytes therefore takes 27 + 2 + 265 = 294 bytes.
    std::vector<Bytes> pages;
    size_t pos = 0;
    while (pos + 27 <= file.size()) {
        EXPECT_EQ(file.substr(pos, 4), "OggS");
        size_t segments = uint8_t(file[pos + 26]);
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += uint8_t(file[pos + 27 + i]);
        size_t size = 27 + segments + body;
        pages.push_back(file.substr(pos, size));
        pos += size;
    }
    // A last page that is cut short pushes pos past the end, and a tail under 27 bytes leaves it
    // before the end, so either one fails here.
    EXPECT_EQ(pos, file.size());
    return pages;
}

// An Opus identification header: version 1, two channels, pre-skip, 48 kHz, gain, mapping 0.
const Bytes opusHead = Bytes("OpusHead") + char(1) + char(2) + le16(312) + le32(48000) + le16(0) + char(0);

class OggReaderTest : public ReaderTest {
protected:
    // Replaces the input of an earlier call and runs the reader to its end on this thread. A
    // failure in run() passes through to the caller, which is why tests that expect one wrap this
    // call in failureOf().
    void readStream(const Bytes& stream)
    {
        input = std::make_unique<ConnectionInput>(stream);
        feed->in = input.get();
        OggReader(*feed).run();
    }

    // Owned by the fixture because feed->in holds only a plain pointer to it, which has to stay
    // valid after readStream() returns.
    std::unique_ptr<ConnectionInput> input;
};

TEST_F(OggReaderTest, FixtureHeadersBecomeTheStreamHeaderAndPagesGoOnWhole)
{
    Bytes content = fixtureBytes("tone.ogg");
    std::vector<Bytes> pages = pagesOf(content);
    // Stops the test if there is no audio page: pages[0] and pages[1] are read below, and the
    // unsigned pages.size() - 2 would wrap with fewer than two.
    ASSERT_GE(pages.size(), 3u);
    LocalFileStream file;
    file.openRead(fixturePath("tone.ogg").c_str());
    feed->in = &file;
    OggReader(*feed).run();

    // The identification page and the comment+setup page make the header.
    Bytes expectedHeader = pages[0] + pages[1];
    EXPECT_EQ(header(), expectedHeader);
    EXPECT_EQ(feed->header.pos, 0u);
    std::vector<StoredPacket> packets = stored();
    // One header packet, then a sync and a data packet for each page after the first two. Page 2
    // is found at packets 1 and 2, page 3 at packets 3 and 4. This holds only while each page fits
    // in one data packet.
    ASSERT_EQ(packets.size(), 1 + 2 * (pages.size() - 2));
    EXPECT_EQ(packets[0].type, ChanPacket::typeHead);
    EXPECT_EQ(packets[0].bytes, expectedHeader);
    for (size_t i = 2; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[1 + 2 * (i - 2)].type, ChanPacket::typeSync);
        EXPECT_EQ(packets[2 + 2 * (i - 2)].bytes, pages[i]);
    }

    const TrackInfo& track = feed->channelInfo.track;
    EXPECT_STREQ(track.title.text(), "Fixture Tone") << "written as title= in lower case";
    EXPECT_STREQ(track.artist.text(), "Velmoray Tests") << "found inside ALBUMARTIST=";
    EXPECT_STREQ(track.album.text(), "Fixtures");
    EXPECT_STREQ(track.genre.text(), "Test");
    EXPECT_STREQ(track.contact.text(), "http://example.com/tone");
    EXPECT_EQ(feed->refreshes, 1);
    // The nominal rate of 48000 bit/s in the identification header, kept in kbit/s.
    EXPECT_EQ(feed->channelInfo.bitrate, 48);

    EXPECT_TRUE(logged("Reading OGG Vorbis headers"));
    EXPECT_TRUE(logged("Vorbis Header: Ident"));
    EXPECT_TRUE(logged("OGG Ident: ver=0, chans=1, rate=22050, brMax=-1, brNom=48000, brLow=-1"));
    EXPECT_TRUE(logged("Vorbis Header: Comment"));
    EXPECT_TRUE(logged("OGG Comment: ALBUMARTIST=Velmoray Tests"));
    EXPECT_TRUE(logged("Vorbis Header: Setup"));
    EXPECT_TRUE(logged("Got Vorbis headers at 0: total " + std::to_string(expectedHeader.size()) + " bytes"));
    EXPECT_EQ(countLogged("Read "), 1);
    EXPECT_EQ(countLogged("Skipping OGG packet"), 0);
}

TEST_F(OggReaderTest, NominalBitrateOnlyFillsAnUnknownBitrate)
{
    Bytes stream = vorbisHeaderPages(vorbisIdent(128000), vorbisComment({})) + oggPage(0, "audio");
    readStream(stream);
    EXPECT_EQ(feed->channelInfo.bitrate, 128);

    // A fresh feed, since the 128 from the first run would otherwise count as a known bitrate.
    feed = newFeed();
    feed->channelInfo.bitrate = 96;
    readStream(stream);
    EXPECT_EQ(feed->channelInfo.bitrate, 96);
}

TEST_F(OggReaderTest, CommentFieldsAreFoundAnywhereInAnyCase)
{
    // The comments below name no album, so this text can only go away if the reader empties it.
    feed->channelInfo.track.album.set("stale");
    EXPECT_EQ(failureOf([&] {
        readStream(vorbisHeaderPages(vorbisIdent(0), vorbisComment({"title=Foo", "ALBUMARTIST=X", "Genre=Jazz",
                                                                    "SUBTITLE=Bar", "comment=nothing"})));
    }), "");
    const TrackInfo& track = feed->channelInfo.track;
    EXPECT_STREQ(track.artist.text(), "X");
    EXPECT_STREQ(track.title.text(), "Bar") << "the later SUBTITLE= also holds TITLE=";
    EXPECT_STREQ(track.genre.text(), "Jazz");
    EXPECT_STREQ(track.album.text(), "") << "all five texts are emptied first";
    EXPECT_STREQ(track.contact.text(), "");
}

TEST_F(OggReaderTest, HeadersSpreadOverContinuationPagesAreGathered)
{
    // The comment packet runs over two pages; the setup packet starts a third.
    Bytes comment = vorbisComment({"TITLE=" + std::string(400, 'c')});
    // 255 bytes fill one segment exactly, and in Ogg a page that ends on a full segment says its
    // packet goes on in the next page. The flag 0x01 on that next page marks it as the
    // continuation.
    Bytes first = comment.substr(0, 255);
    Bytes stream = oggPage(0x02, vorbisIdent(64000)) + oggPage(0, first, false) + oggPage(0x01, comment.substr(255)) +
                   oggPage(0, vorbisSetup()) + oggPage(0, "after");
    readStream(stream);
    EXPECT_EQ(feed->channelInfo.track.title.text(), std::string(255, 'c')) << "cut to 255 characters";
    // All four pages before the audio belong to the header, byte for byte, including the page
    // heads between the two parts of the comment.
    EXPECT_EQ(header(), stream.substr(0, stream.size() - oggPage(0, "after").size()));
    EXPECT_EQ(dataBytes(), oggPage(0, "after"));
}

TEST_F(OggReaderTest, BytesBeforeAPageAreSkippedOneAtATime)
{
    Bytes pages = vorbisHeaderPages(vorbisIdent(0), vorbisComment({})) + oggPage(0, "audio");
    readStream("junk!" + pages);
    EXPECT_EQ(countLogged("Skipping OGG packet"), 5);
    EXPECT_EQ(dataBytes(), oggPage(0, "audio"));

    // A broken "O" is not looked at again, so "OOggS" loses its page: the
    // identification page is skipped and what follows is plain data.
    feed = newFeed();
    readStream("O" + pages);
    size_t identPage = oggPage(0x02, vorbisIdent(0)).size();
    EXPECT_TRUE(header().empty());
    EXPECT_EQ(dataBytes(), pages.substr(identPage));
    // The first 5 are left in the log from the "junk!" run. The stray "O" and the page's own "O"
    // go together as one skip, and the remaining identPage - 1 bytes of that page are skipped
    // singly.
    EXPECT_EQ(countLogged("Skipping OGG packet"), 5 + 1 + int(identPage) - 1);
}

TEST_F(OggReaderTest, PageLongerThanAPacketGoesOutAsSeveralPairs)
{
    // A body of 40000 bytes needs 157 segments, so the page is 27 + 157 + 40000 = 40184 bytes
    // long. It takes three data packets, each with a sync packet before it, and their bytes joined
    // must give the page again.
    Bytes big = oggPage(0, Bytes(40000, 'b'));
    readStream(vorbisHeaderPages(vorbisIdent(0), vorbisComment({})) + big);
    EXPECT_EQ(typeLetters(), "HSDSDSD");
    EXPECT_EQ(dataBytes(), big);
}

TEST_F(OggReaderTest, NewLogicalStreamReadsItsHeadersAgain)
{
    Bytes first = vorbisHeaderPages(vorbisIdent(0), vorbisComment({"TITLE=First"}));
    Bytes second = vorbisHeaderPages(vorbisIdent(0), vorbisComment({"TITLE=Second"}));
    readStream(first + oggPage(0, "one") + second + oggPage(0, "two"));
    EXPECT_STREQ(feed->channelInfo.track.title.text(), "Second");
    EXPECT_EQ(header(), second);
    EXPECT_EQ(typeLetters(), "HSDHSD");
    // Packets are numbered from 0 across both streams: H, S and D of the first take 0 to 2, so the
    // second header is number 3.
    EXPECT_EQ(feed->header.pos, 3u);
    // The first stream's header stays at hand for players that start among its pages.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(feed->previous.data), feed->previous.len), first);
    EXPECT_EQ(feed->previous.pos, 0u);
}

TEST_F(OggReaderTest, OpusHeadAndTagsBecomeTheStreamHeaderAndTheTrack)
{
    // Comments as Vorbis lays them out, without the framing bit.
    Bytes tags = Bytes("OpusTags") + le32(6) + "vendor" + le32(2) + le32(16) + "TITLE=Opus Title" + le32(8) + "ARTIST=A";
    // Opus has two header packets and no setup packet, so these two pages are the whole header.
    // The lengths written into the tags must match their texts: "TITLE=Opus Title" is 16 bytes and
    // "ARTIST=A" is 8.
    Bytes headers = oggPage(0x02, opusHead) + oggPage(0, tags);
    readStream(headers + oggPage(0, "audio one") + oggPage(0, "audio two"));
    EXPECT_EQ(header(), headers);
    EXPECT_EQ(typeLetters(), "HSDSD");
    EXPECT_STREQ(feed->channelInfo.track.title.text(), "Opus Title");
    EXPECT_STREQ(feed->channelInfo.track.artist.text(), "A");
}

TEST_F(OggReaderTest, HostileHeadersEndTheChannelWithTheirMessage)
{
    Bytes ident = oggPage(0x02, vorbisIdent(0));
    // A comment packet of five long comments (about 40 KB) and a 30 KB setup
    // packet fit the gathering buffer one at a time but not the header block together.
    std::vector<std::string> longComments(5, "TITLE=" + std::string(7990, 'c'));
    // Each comment is 7996 bytes, under the 8192 limit for one string, so the failure comes from
    // the total: about 40000 + 30000 bytes against 65536.
    Bytes bulkyComment = vorbisComment(longComments);
    struct Case {
        const char* name;
        Bytes stream;
        const char* failure;
    };
    // The sizes sit just past the limit they test: 8193 against 8192, and 255 * 255 + 1000 = 66025
    // against 65536. Texts holding a zero byte give their length explicitly, as "OggS\0\2" would
    // otherwise end after "OggS". Zeros read past a packet's end also stand in for the framing
    // bit, hence "Bad Comment frame" for an oversized count or vendor length.
    const Case cases[] = {
        {"ident framing 0", vorbisHeaderPages(vorbisIdent(0, 0), vorbisComment({})), "Bad Indent frame"},
        {"ident cut short", oggPage(0x02, vorbisIdent(0).substr(0, 12)), "Bad Indent frame"},
        {"neither Vorbis nor Opus", oggPage(0x02, "\x7f" "FLAC" + Bytes(11, '\1')), "Expected Vorbis packet"},
        {"Opus without its tags", oggPage(0x02, opusHead) + oggPage(0, Bytes(20, 'a')), "Expected Opus tags"},
        {"unknown header type", oggPage(0x02, Bytes("\x07vorbis", 7) + Bytes(20, '\0')),
         "Unknown Vorbis packet while reading headers"},
        {"comment above 8192", vorbisHeaderPages(vorbisIdent(0), vorbisComment({std::string(8193, 'x')})),
         "Comment string too long"},
        {"comment framing 0", vorbisHeaderPages(vorbisIdent(0), vorbisComment({"TITLE=x"}, 0)), "Bad Comment frame"},
        // Counts and lengths the packet does not hold read as zeros, never past it.
        {"comment count beyond the packet",
         ident + oggPage(0, Bytes("\x03vorbis", 7) + le32(0) + le32(0xFFFFFFFF)), "Bad Comment frame"},
        {"vendor beyond the packet", ident + oggPage(0, Bytes("\x03vorbis", 7) + le32(0x7FFFFFFF)),
         "Bad Comment frame"},
        {"packet over 64 KiB",
         ident + oggPage(0, Bytes(255 * 255, 'v'), false) + oggPage(0x01, Bytes(1000, 'v')), "Vorbis body too big"},
        {"headers over 64 KiB",
         ident + oggPage(0, bulkyComment) + oggPage(0, vorbisSetup(30000)), "OGG packet too big for headMeta"},
        {"page cut short", ident + oggPage(0, Bytes(3000, 'v')).substr(0, 1000), "Closed on read"},
        {"page head cut short", Bytes("OggS\0\2", 6), "Closed on read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own feed, as the check on nextNumber() expects a ring that has never
        // been written.
        feed = newFeed();
        EXPECT_EQ(failureOf([&] { readStream(c.stream); }), c.failure);
        EXPECT_EQ(feed->ring.nextNumber(), 0u) << "nothing is stored before the headers are whole";
    }
}

TEST_F(OggReaderTest, StopWhileGatheringHeadersFails)
{
    Bytes ident = oggPage(0x02, vorbisIdent(0));
    Bytes rest = oggPage(0, vorbisComment({}) + vorbisSetup());
    // Set up by hand instead of through readStream(), because the hook has to be in place before
    // run() starts.
    input = std::make_unique<ConnectionInput>(ident + rest);
    input->onRead = [&](size_t pos) {
        // Clears active only when the position equals the length of both pages, so the stop
        // arrives while headers are still being gathered and not between two audio pages.
        if (pos == ident.size() + rest.size()) feed->active = false;
    };
    feed->in = input.get();
    EXPECT_EQ(failureOf([&] { OggReader(*feed).run(); }), "Thread ended waiting for OGG packet");
}

}  // namespace
