#include "channel/PacketStreamReader.h"

#include <gtest/gtest.h>

#include "channel/ReaderTestBed.h"
#include "core/BufferStream.h"
#include "formats/XmlDocument.h"

namespace {

// The description block a sending node puts in its META packets.
Bytes describe(const char* name, const char* artist, const char* title)
{
    ChannelInfo info;
    info.name.set(name);
    info.bitrate = 128;
    info.contentType = ContentType::MP3;
    info.track.artist.set(artist);
    info.track.title.set(title);
    std::unique_ptr<XmlNode> element = info.makeChannelElement(0);  // never played: no uptime
    element->addChild(info.makeTrackElement());
    XmlDocument doc;
    doc.setRoot(std::move(element));
    char text[4096];
    BufferStream out(text, sizeof text);
    doc.write(out);
    return Bytes(text, size_t(out.pos));
}

// SYNC and DATA pairs with the given numbers.
Bytes numbered(std::initializer_list<int32_t> numbers)
{
    Bytes out;
    for (int32_t n : numbers) out += syncPacket(n) + chanPacket("DATA", "data" + std::to_string(n));
    return out;
}

class PacketStreamReaderTest : public ReaderTest {
protected:
    void readStream(const Bytes& stream)
    {
        input = std::make_unique<ConnectionInput>(stream);
        feed->in = input.get();
        PacketStreamReader(*feed).run();
    }

    std::unique_ptr<ConnectionInput> input;
};

TEST_F(PacketStreamReaderTest, PacketsAreStoredUnchangedAndHeaderAndDescriptionTaken)
{
    Bytes meta = describe("Upstream FM", "Some Artist", "Some Song");
    Bytes stream = "VMRY" + chanPacket("HEAD", "stream header") + chanPacket("META", meta) + numbered({7, 8});
    feed->sync = 99;
    feed->channelInfo.skips = 4;
    readStream(stream);

    EXPECT_EQ(typeLetters(), "HMSDSD");
    std::vector<StoredPacket> packets = stored();
    EXPECT_EQ(packets[1].bytes, meta);
    EXPECT_EQ(packets[3].bytes, "data7");
    EXPECT_EQ(header(), "stream header");
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(feed->infoBlock.data), feed->infoBlock.len), meta);

    const ChannelInfo& info = feed->channelInfo;
    EXPECT_STREQ(info.name.text(), "Upstream FM");
    EXPECT_EQ(info.bitrate, 128);
    EXPECT_STREQ(info.track.artist.text(), "Some Artist");
    EXPECT_TRUE(logged("Ch.3 track update: Some Artist - Some Song"));
    EXPECT_EQ(feed->hitListUpdates, std::vector<std::string>{"Upstream FM"});
    EXPECT_EQ(recorder.updated, 1);
    EXPECT_EQ(recorder.started, 1);
    EXPECT_EQ(recorder.stopped, 1);

    // The numbering restarts with each connection: the first SYNC is no gap.
    EXPECT_EQ(info.skips, 0u);
    EXPECT_EQ(feed->sync, 8);
    EXPECT_TRUE(logged("Ch.3 SKIP: 0 to 7 (0)"));
    EXPECT_EQ(countLogged("Ch.3 SKIP"), 1);
}

// A relayed chained Ogg stream: each HEAD becomes the header with the ring
// number it is stored under (players sent the header skip that packet), and
// the one before it stays as the previous header.
TEST_F(PacketStreamReaderTest, EachHeaderKeepsItsRingNumberAndTheOneBefore)
{
    readStream("VMRY" + chanPacket("HEAD", "first header") + numbered({1}) + chanPacket("HEAD", "second header") +
               numbered({2}));
    EXPECT_EQ(typeLetters(), "HSDHSD");
    EXPECT_EQ(header(), "second header");
    EXPECT_EQ(feed->header.pos, 3u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(feed->previous.data), feed->previous.len), "first header");
    EXPECT_EQ(feed->previous.pos, 0u);
}

TEST_F(PacketStreamReaderTest, GapInTheNumberingCountsAsASkipThatDataWorksOff)
{
    readStream("VMRY" + syncPacket(1) + syncPacket(2) + syncPacket(5));
    EXPECT_EQ(countLogged("Ch.3 SKIP"), 1);
    EXPECT_TRUE(logged("Ch.3 SKIP: 2 to 5 (0)"));
    EXPECT_EQ(feed->channelInfo.skips, 1u);

    feed = newFeed();
    readStream("VMRY" + numbered({1, 2, 5}));
    EXPECT_EQ(feed->channelInfo.skips, 0u) << "the DATA after the gap takes it back";
}

// A relay's new upstream starts with the packets it still holds. Those this
// channel stored from the previous upstream are not stored again: a player
// would wait past them ("Unable to sync") or play them twice.
TEST_F(PacketStreamReaderTest, ANewUpstreamsBacklogIsStoredOnlyFromWhereThePreviousOneEnded)
{
    struct Case {
        const char* what;
        int32_t previous;  // the last SYNC number stored before, 0: first upstream
        std::initializer_list<int32_t> sent;
        const char* stored;
        const char* firstData;
        int32_t last;
    } cases[] = {
        // 40 was the previous upstream's last SYNC, its DATA never came: the
        // new upstream's 40 is stored with its DATA.
        {"backlog overlapping", 40, {10, 20, 39, 40, 41, 42}, "HSDSDSD", "data40", 42},
        // Nothing new but 40 once more, in case its DATA was missed (players
        // send one DATA per SYNC number, so a repeat is never played); the
        // channel keeps knowing 40 for its newest.
        {"backlog all old", 40, {38, 39, 40}, "HSD", "data40", 40},
        {"numbering restarted", 500, {1, 2}, "HSDSD", "data1", 2},
        {"upstream ahead", 40, {45, 46}, "HSDSD", "data45", 46},
        {"first upstream", 0, {10, 11}, "HSDSD", "data10", 11},
    };
    for (const Case& c : cases) {
        feed = newFeed();
        feed->sync = c.previous;
        readStream("VMRY" + chanPacket("HEAD", "header") + numbered(c.sent));
        EXPECT_EQ(typeLetters(), c.stored) << c.what;
        EXPECT_EQ(feed->sync, c.last) << c.what;
        EXPECT_EQ(feed->channelInfo.skips, 0u) << c.what;
        std::vector<StoredPacket> packets = stored();
        EXPECT_EQ(packets.size() > 2 ? packets[2].bytes : Bytes(), c.firstData) << c.what;
    }
}

// Relays feeding each other in a circle have no source: all they can pass
// round is what they had. An upstream that brings no new SYNC number for a few
// packets' time is dropped, whether it replays old packets or sends none.
TEST_F(PacketStreamReaderTest, AnUpstreamThatBringsNothingNewIsDropped)
{
    struct Case {
        const char* what;
        int32_t previous;  // newest SYNC number stored before this upstream
        std::vector<int32_t> sent;
        uint32_t secondsEach;  // fake time per SYNC and DATA pair read
        const char* failure;
        int32_t newestAfter;
    };
    const Case cases[] = {
        {"replays round a circle", 40, {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 30, 31, 32}, 1, "No progress", 40},
        {"old backlog, then new in time", 40, {37, 38, 39, 40, 41, 42}, 1, "", 42},
        {"new packets however slowly", 40, {41, 42, 43}, 4, "", 43},
        {"replayed after new ones", 0, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, 1, "No progress", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        feed = newFeed();
        feed->sync = c.previous;
        feed->channelInfo.bitrate = 128;
        Bytes stream = "VMRY";
        for (int32_t n : c.sent) stream += syncPacket(n) + chanPacket("DATA", "data" + std::to_string(n));
        input = std::make_unique<ConnectionInput>(stream);
        // A SYNC and DATA pair is four reads (each packet's header, then its
        // body); the clock moves once a pair.
        int reads = 0;
        input->onRead = [&](size_t pos) {
            if (pos > 4 && ++reads % 4 == 0) fake.advance(c.secondsEach);
        };
        feed->in = input.get();
        EXPECT_EQ(failureOf([&] { PacketStreamReader(*feed).run(); }), c.failure);
        EXPECT_EQ(feed->sync, c.newestAfter);
    }
}

TEST_F(PacketStreamReaderTest, ProgressIsAwaitedForAFewPacketsOfTheStream)
{
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 10},    // bitrate unknown
        {128, 5},   // a packet a second
        {64, 9},    // a packet every 2 s
        {32, 10},   // slower ones wait no longer than the socket's own time-out
        {1000, 5},
    };
    for (auto [bitrate, seconds] : cases) EXPECT_EQ(PacketStreamReader::progressSeconds(bitrate), seconds) << bitrate;
}

TEST_F(PacketStreamReaderTest, TooManySkipsDropTheUpstream)
{
    // SYNC numbers 1, 3, 5, ...: every one after the first is a gap, and no DATA works them off.
    auto skipping = [](int gaps) {
        Bytes out = "VMRY";
        for (int i = 0; i <= gaps; ++i) out += syncPacket(1 + 2 * i);
        return out;
    };
    EXPECT_EQ(failureOf([&] { readStream(skipping(50)); }), "");
    EXPECT_EQ(feed->channelInfo.skips, 50u);

    feed = newFeed();
    EXPECT_EQ(failureOf([&] { readStream(skipping(51)); }), "Bumped - Too many skips");
    EXPECT_EQ(recorder.stopped, 2) << "the front end hears of the end either way";

    feed = newFeed();
    feed->skipLimit = 3;
    EXPECT_EQ(failureOf([&] { readStream(skipping(4)); }), "Bumped - Too many skips");
}

TEST_F(PacketStreamReaderTest, StreamFailures)
{
    struct Case {
        const char* name;
        Bytes stream;
        const char* failure;
        const char* stored;
    };
    const Case cases[] = {
        {"wrong magic", "PCST" + numbered({1}), "Not Velmoray stream", ""},
        {"magic cut short", "VM", "Closed on read", ""},
        {"length 16385", "VMRY" + numbered({1}) + "DATA" + le16(16385) + Bytes(2, '\0'), "Bad ChanPacket", "SD"},
        {"negative length", "VMRY" + Bytes("DATA") + le16(0x8000) + Bytes(2, '\0'), "Bad ChanPacket", ""},
        {"body cut short", "VMRY" + numbered({1}) + chanPacket("DATA", Bytes(500, 'd')).substr(0, 100),
         "Closed on read", "SD"},
        {"bad description", "VMRY" + chanPacket("META", "<?xml version=\"1.0\"?></channel>"),
         "Unexpected end tag", "M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed = newFeed();
        EXPECT_EQ(failureOf([&] { readStream(c.stream); }), c.failure);
        EXPECT_EQ(typeLetters(), c.stored);
    }
}

TEST_F(PacketStreamReaderTest, UnknownPacketsAreLoggedAndStreamingGoesOn)
{
    readStream("VMRY" + chanPacket("XYZZ", "?") + numbered({1}));
    EXPECT_TRUE(logged("Bad channel packet: 58595a5a"));
    EXPECT_EQ(typeLetters(), "XSD");
}

TEST_F(PacketStreamReaderTest, EmptyDescriptionAndShortSyncAreHarmless)
{
    readStream("VMRY" + chanPacket("META", "") + chanPacket("SYNC", Bytes("\x01", 1)) + numbered({2}));
    EXPECT_EQ(recorder.updated, 0);
    EXPECT_EQ(feed->infoBlock.len, 0u);
    EXPECT_EQ(countLogged("Ch.3 SKIP"), 0) << "a one-byte SYNC of 1 is number 1";
}

TEST_F(PacketStreamReaderTest, BumpIdleAndStopEndTheRelay)
{
    Bytes stream = "VMRY" + numbered({1, 2, 3});
    feed->bumped = true;
    EXPECT_EQ(failureOf([&] { readStream(stream); }), "Bumped");
    EXPECT_EQ(typeLetters(), "S");

    feed = newFeed();
    feed->idleAfter = 2;
    readStream(stream);
    EXPECT_EQ(typeLetters(), "SD");

    feed = newFeed();
    feed->active = false;
    readStream(stream);
    EXPECT_EQ(typeLetters(), "");
    EXPECT_EQ(recorder.started, 3);
    EXPECT_EQ(recorder.stopped, 3);
}

}  // namespace
