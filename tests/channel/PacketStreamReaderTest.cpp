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
    // The stream position is the number of bytes written, so the packet body holds just the XML
    // and nothing of the unused buffer.
    return Bytes(text, size_t(out.pos));
}

// SYNC and DATA pairs with the given numbers.
Bytes numbered(std::initializer_list<int32_t> numbers)
{
    Bytes out;
    // The number is repeated in the body, as in "data7", so that a test can tell from a stored
    // DATA which pair it belongs to.
    for (int32_t n : numbers) out += syncPacket(n) + chanPacket("DATA", "data" + std::to_string(n));
    return out;
}

class PacketStreamReaderTest : public ReaderTest {
protected:
    void readStream(const Bytes& stream)
    {
        // Kept in the fixture because the feed refers to it by raw pointer only.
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
    // Both values are left over from an earlier connection and must not count in this one. 7 and 8
    // lie far behind 99 and are still stored, as a numbering that began again; two DATA packets
    // could not work off 4 skips, so the final 0 shows that the count was cleared.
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
    // The jump from 0 to 7 is logged, but the count in brackets and the skips stay at 0.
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
    // The line is written before the gap is counted: it shows 0, while the channel ends with 1
    // skip. The step from 0 to 1 at the start is no jump and is not logged.
    EXPECT_TRUE(logged("Ch.3 SKIP: 2 to 5 (0)"));
    EXPECT_EQ(feed->channelInfo.skips, 1u);

    feed = newFeed();
    // The gap before 5 raises the count to 1 and the DATA of 5 brings it back to 0.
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
        // The loop makes one SYNC more than there are gaps: 50 gaps need the 51 numbers from 1 to
        // 101.
        for (int i = 0; i <= gaps; ++i) out += syncPacket(1 + 2 * i);
        return out;
    };
    // The limit itself is still accepted: 50 skips pass and the 51st ends the run. With skipLimit
    // at 3 it is the fourth.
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
    // 0x8000 is -32768 as a signed 16-bit length and must be refused like one that is too large. A
    // DATA whose body is cut short is not stored, so only the pair before it shows. A META is
    // stored before its text is parsed, which is why the M is there although the description
    // fails.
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

// Bytes of DATA packet n, len long, that tell packets and places apart.
Bytes bodyOf(int32_t n, size_t len)
{
    Bytes out(len, '\0');
    for (size_t i = 0; i < len; ++i) out[i] = char('a' + (size_t(n) * 31 + i * 7) % 26);
    return out;
}

Bytes pairOf(int32_t n, const Bytes& body) { return syncPacket(n) + chanPacket("DATA", body); }

// From a connection, the bytes of a relayed DATA packet are in the ring's
// packet being filled as they arrive, with the length it has once whole (so
// players and downstream relays get them at once); what is stored is what
// whole reads of each packet store.
TEST_F(PacketStreamReaderTest, ARelayedPacketIsShownAsItArrivesAndStoredAsWholeReadsStoreIt)
{
    const Bytes stream = "VMRY" + chanPacket("HEAD", "header") + pairOf(7, bodyOf(7, 3000)) +
                         chanPacket("META", describe("Upstream FM", "A", "B")) + pairOf(8, bodyOf(8, 2000));
    readStream(stream);
    const std::vector<StoredPacket> whole = stored();

    feed = newFeed();
    TricklingInput in(stream, 700);
    feed->in = &in;
    int looks = 0;
    in.onRead = [&](size_t) {
        // What a reader of the ring finds now, while the next part is read.
        ChanPacketRing::Held part;
        if (!feed->ring.holdPartial(feed->ring.nextNumber(), part) || part.len == 0) return;
        const int32_t n = part.whole == 3000 ? 7 : 8;
        EXPECT_TRUE(Bytes(reinterpret_cast<const char*>(part.data), part.len) == bodyOf(n, part.whole).substr(0, part.len));
        ++looks;
    };
    EXPECT_EQ(failureOf([&] { PacketStreamReader(*feed).run(); }), "");
    EXPECT_EQ(looks, 4 + 2);  // parts of 700: five reads of the first body, three of the second
    const std::vector<StoredPacket> live = stored();
    ASSERT_EQ(live.size(), whole.size());
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i].type, whole[i].type) << i;
        EXPECT_TRUE(live[i].bytes == whole[i].bytes) << i;
    }
    EXPECT_EQ(typeLetters(), "HSDMSD");
    EXPECT_FALSE(feed->ring.filling());
}

// An upstream that fails inside a DATA packet leaves it open in the ring
// (players and downstream relays have part of it). The next upstream goes on
// with it only when it brings the same packet again: the same SYNC number in
// front, the same length, the same first bytes; then nothing is stored twice
// and the packet is the one begun. Otherwise the part is dropped and the
// upstream's packets are stored as they come. Until that is known, what the
// upstream sends first waits, since nothing may be stored inside the packet.
TEST_F(PacketStreamReaderTest, APacketCutOffWithItsUpstreamIsGoneOnWithOnlyByTheSamePacket)
{
    const Bytes d6 = bodyOf(6, 500), d7 = bodyOf(7, 3000), d8 = bodyOf(8, 500);
    Bytes other7 = d7;
    other7[100] = '#';
    const Bytes answer = "VMRY" + chanPacket("HEAD", "second") + chanPacket("META", describe("Upstream FM", "A", "B"));
    const Bytes cut7 = pairOf(7, d7).substr(0, 12 + 8 + 1000);  // SYNC, DATA head, 1000 bytes
    struct Case {
        const char* what;
        std::vector<Bytes> upstreams;  // after the first, which is cut inside DATA 7
        const char* stored;
        Bytes data;   // the DATA bytes stored, in order
        bool goneOn;  // the DATA 7 stored is the packet the first upstream began
    } cases[] = {
        {"the same packet again", {answer + pairOf(6, d6) + pairOf(7, d7) + pairOf(8, d8)}, "HSDSDHMSD", d6 + d7 + d8, true},
        {"cut again, then whole", {answer + pairOf(7, d7).substr(0, 12 + 8 + 2000), answer + pairOf(7, d7) + pairOf(8, d8)},
         "HSDSDHMSD", d6 + d7 + d8, true},
        {"other bytes under that number", {answer + pairOf(7, other7) + pairOf(8, d8)}, "HSDSHMSDSD", d6 + other7 + d8, false},
        {"another length", {answer + pairOf(7, d7.substr(0, 2999)) + pairOf(8, d8)}, "HSDSHMSDSD",
         d6 + d7.substr(0, 2999) + d8, false},
        {"starting after it", {answer + pairOf(8, d8)}, "HSDSHMSD", d6 + d8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        feed = newFeed();
        const int skipLines = countLogged("Ch.3 SKIP");
        auto run = [&](const Bytes& stream) {
            TricklingInput in(stream, 300);
            feed->in = &in;
            return failureOf([&] { PacketStreamReader(*feed).run(); });
        };
        EXPECT_EQ(run("VMRY" + chanPacket("HEAD", "first") + pairOf(6, d6) + cut7), "Closed on read");
        ASSERT_TRUE(feed->ring.filling());
        ChanPacketRing::Held part;
        ASSERT_TRUE(feed->ring.holdPartial(feed->ring.nextNumber(), part));
        EXPECT_EQ(part.whole, 3000u);
        EXPECT_GT(part.len, 0u);
        const uint32_t begun = part.fill;
        part.release();

        for (const Bytes& upstream : c.upstreams) run(upstream);
        EXPECT_EQ(typeLetters(), c.stored);
        EXPECT_TRUE(dataBytes() == c.data);
        bool goneOn = false;
        for (uint32_t n = 0; n < feed->ring.nextNumber(); ++n) {
            uint32_t pos = n;
            ChanPacketRing::Held packet;
            ASSERT_TRUE(feed->ring.hold(pos, packet));
            if (packet.type == ChanPacket::typeData && packet.fill == begun) goneOn = true;
        }
        EXPECT_EQ(goneOn, c.goneOn);
        EXPECT_FALSE(feed->ring.filling());
        EXPECT_EQ(header(), "second");
        EXPECT_EQ(feed->sync, 8);
        EXPECT_EQ(feed->channelInfo.skips, 0u);
        // One numbering start per connection, no SYNC taken twice.
        EXPECT_EQ(countLogged("Ch.3 SKIP") - skipLines, int(c.upstreams.size()) + 1);
    }
}

TEST_F(PacketStreamReaderTest, UnknownPacketsAreLoggedAndStreamingGoesOn)
{
    readStream("VMRY" + chanPacket("XYZZ", "?") + numbered({1}));
    // The type is logged as the hex codes of its letters: 58 is X, 59 is Y and 5a is Z. The packet
    // itself is stored like the others.
    EXPECT_TRUE(logged("Bad channel packet: 58595a5a"));
    EXPECT_EQ(typeLetters(), "XSD");
}

TEST_F(PacketStreamReaderTest, EmptyDescriptionAndShortSyncAreHarmless)
{
    // The short SYNC is read as 1, so the 2 behind it follows without a gap. The empty META must
    // neither reach the front end as an update nor touch the info block.
    readStream("VMRY" + chanPacket("META", "") + chanPacket("SYNC", Bytes("\x01", 1)) + numbered({2}));
    EXPECT_EQ(recorder.updated, 0);
    EXPECT_EQ(feed->infoBlock.len, 0u);
    EXPECT_EQ(countLogged("Ch.3 SKIP"), 0) << "a one-byte SYNC of 1 is number 1";
}

TEST_F(PacketStreamReaderTest, BumpIdleAndStopEndTheRelay)
{
    Bytes stream = "VMRY" + numbered({1, 2, 3});
    // The first packet is still stored before the bump is noticed, and here the bump leaves the
    // reader as an exception. The idle and the stopped channel below end it quietly.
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
    // Three runs on one recorder: even the channel that was inactive from the start reports both
    // its start and its end.
    EXPECT_EQ(recorder.started, 3);
    EXPECT_EQ(recorder.stopped, 3);
}

}  // namespace
