/*
 * Builds hit packets and reads them back, checking the byte layout that both sides must agree on.
 * One group of tests lets `makeHit` write the packet and gives it to `HitReader`, partly after a
 * trip through `throughWire`; the other assembles payloads by hand to show how the reader treats
 * bad counts, sizes and missing bytes. Reading follows the payload's order: header, then records,
 * then the trailer, which skips records not yet read. The fixture's `originated` collection shows
 * which ids were remembered as sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/XmlNode.h"
#include "peer/HitReader.h"
#include "peer/NetPacket.h"
#include "PacketTestBed.h"

namespace {

// Two channels as the channel manager would describe them.
class HitPacketTest : public ::testing::Test, public PacketTestBed {
protected:
    HitPacketTest()
    {
        for (int i = 0; i < 2; ++i) {
            elements[i] = std::make_unique<XmlNode>("channel name=\"%s\" id=\"%032d\" bitrate=\"%d\" uptime=\"%d\"",
                                                    i ? "Second" : "First", i + 1, 64 * (i + 1), 100 + i);
            elements[i]->addChild(std::make_unique<XmlNode>("track title=\"t%d\"", i));
            // Each entry holds a bare pointer into `elements`, which keeps ownership, so the nodes
            // must stay alive while a hit is built. The second entry is index 2, bitrate 128, 11
            // listeners.
            channels[i] = {i + 1, uint32_t(64 * (i + 1)), 10 + i, elements[i].get()};
        }
    }

    std::unique_ptr<XmlNode> elements[2];
    HitChannel channels[2];
    // The 300 passed here comes back as the `preview` attribute of the trailer's XML.
    std::unique_ptr<XmlNode> servent = NetPacket::makeServentElement(300);
    HostAddr host{0xC6336407u, 7144};
};

NetPacket hitWithPayload(const std::string& payload) { return rawPacket(NetPacket::functionHit, payload); }

// A hit header: record count, port, address, unsolicited flag.
std::string hitHeader(int8_t count)
{
    // Eleven bytes, with the port low byte first: 0x90 0x1b is 0x1B90, or 7056. The address is
    // high byte first. The brace list keeps the zero bytes, which would end a plain C string.
    return std::string{char(count), '\x90', '\x1b', '\x0a', '\x00', '\x00', '\x01', '\x01', '\0', '\0', '\0'};
}

// A trailer with the given open-data size byte, then extra bytes as they come.
std::string trailerStart(uint8_t openDataSize, uint8_t flags)
{
    // Mask and flags are written whatever size is given, so a test can announce a size that
    // disagrees with what follows.
    return std::string("YRMV") + char(openDataSize) + char(0x2D) + char(flags);
}

}  // namespace

TEST_F(HitPacketTest, HitAnsweringAQueryEndsWithTheQueryIdAndNoBroadcastFlag)
{
    // The explicit length is needed because the payload starts with zero bytes.
    NetPacket query = rawPacket(NetPacket::functionQuery, std::string("\0\0x\0", 4));
    NetPacket hit;
    ASSERT_TRUE(hit.makeHit(fake, host, channels, 2, &query, {true, false, true}, 4, *servent, originated));
    EXPECT_EQ(hit.function, NetPacket::functionHit);
    EXPECT_EQ(hit.ttl, 4);
    EXPECT_EQ(hit.hops, 0);
    EXPECT_TRUE(originated.contains(hit.id));
    // The id of the answered query fills the last 16 bytes, so it can be found without parsing the
    // records.
    EXPECT_EQ(std::memcmp(hit.data + hit.length - 16, query.id.id, 16), 0);

    NetPacket got = throughWire(hit);
    ASSERT_TRUE(lastReceiveOk);
    HitReader reader(got);
    EXPECT_EQ(reader.recordCount(), 2);
    EXPECT_EQ(reader.host(), host);
    EXPECT_FALSE(reader.unsolicited());
    for (int i = 0; i < 2; ++i) {
        HitRecord record;
        ASSERT_TRUE(reader.nextRecord(record));
        EXPECT_EQ(record.index, uint32_t(i + 1));
        EXPECT_EQ(record.bitrate, 64 * (i + 1));
        EXPECT_EQ(record.listeners, 10 + i);
        EXPECT_TRUE(record.name.empty());
        ASSERT_TRUE(record.xmlUsable());
        auto doc = parseXml(record.xml);
        const XmlNode* channel = doc->findElement("channel");
        ASSERT_NE(channel, nullptr);
        EXPECT_STREQ(channel->getAttr("name"), i ? "Second" : "First");
        EXPECT_EQ(channel->getAttrInt("uptime"), 100 + i);
        ASSERT_NE(doc->findElement("track"), nullptr);
    }
    HitRecord extra;
    EXPECT_FALSE(reader.nextRecord(extra));

    HitTrailer trailer = reader.readTrailer();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(trailer.vendor), 4), "YRMV");
    EXPECT_EQ(trailer.openDataSize, 2);
    // 0x2D is 0x01 | 0x04 | 0x08 | 0x20, the four bits that this test and the announcement test
    // see in the flags.
    EXPECT_EQ(trailer.enableMask, 0x2D);
    EXPECT_EQ(trailer.flags, 0x09);  // firewalled and stable, not broadcast
    EXPECT_EQ(trailer.serventId, query.id);
    ASSERT_TRUE(trailer.privateData.startsWith("<?xml"));
    // The private data's length counts its closing zero.
    EXPECT_EQ(trailer.privateData.data[trailer.privateData.length - 1], '\0');
    auto doc = parseXml(trailer.privateData);
    const XmlNode* element = doc->findElement("servent");
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->getAttr("agent"), "Velmoray/0.119D");
    EXPECT_EQ(element->getAttrInt("preview"), 300);
}

TEST_F(HitPacketTest, AnnouncementEndsWithItsOwnIdAndCarriesTheBroadcastFlag)
{
    NetPacket hit;
    // A null query makes this an announcement: the hit's own id takes the place of the query's in
    // the trailer.
    ASSERT_TRUE(hit.makeHit(fake, host, channels, 2, nullptr, {false, true, false}, 7, *servent, originated));
    NetPacket got = throughWire(hit);
    HitReader reader(got);
    EXPECT_TRUE(reader.unsolicited());
    HitTrailer trailer = reader.readTrailer();  // skips both records
    EXPECT_EQ(trailer.flags, 0x04 | 0x20);
    EXPECT_EQ(trailer.serventId, hit.id);
}

TEST_F(HitPacketTest, RecordsCarryTheLow16BitsOfBitrateAndListeners)
{
    // Only two bytes are kept: 0x12345 becomes 0x2345, 70000 becomes 70000 - 65536 = 4464, and -1
    // survives because the field is read back as signed.
    HitChannel odd[] = {{3, 0x12345, 70000, elements[0].get()}, {4, 128, -1, elements[1].get()}};
    NetPacket hit;
    ASSERT_TRUE(hit.makeHit(fake, host, odd, 2, nullptr, {}, 7, *servent, originated));
    HitReader reader(hit);
    HitRecord record;
    ASSERT_TRUE(reader.nextRecord(record));
    EXPECT_EQ(record.bitrate, 0x2345);
    EXPECT_EQ(record.listeners, int16_t(70000 & 0xFFFF));
    ASSERT_TRUE(reader.nextRecord(record));
    EXPECT_EQ(record.listeners, -1);
}

TEST_F(HitPacketTest, ServentDocumentGoesInOnlyWhenItFits255BytesWithItsZero)
{
    struct Seen {
        uint32_t privateLength;
        bool isXml;
        bool hasServentId;
    };
    auto withAgentOf = [&](size_t agentLength) {
        XmlNode element("servent agent=\"%s\" preview=\"%d\"", std::string(agentLength, 'a').c_str(), 300);
        NetPacket hit;
        EXPECT_TRUE(hit.makeHit(fake, host, channels, 1, nullptr, {}, 7, element, originated));
        HitTrailer trailer = HitReader(hit).readTrailer();
        // Only a number and two flags leave the lambda, since the packet ends with it.
        return Seen{trailer.privateData.length, trailer.privateData.startsWith("<?xml ?>"),
                    trailer.serventId == hit.id};
    };
    Seen small = withAgentOf(1);
    ASSERT_GT(small.privateLength, 0u);
    // Each agent character adds one byte: find the agent that makes 255 bytes.
    size_t fitting = 1 + (255 - small.privateLength);

    Seen largest = withAgentOf(fitting);
    EXPECT_EQ(largest.privateLength, 255u);
    EXPECT_TRUE(largest.isXml);
    EXPECT_TRUE(largest.hasServentId);

    Seen tooLong = withAgentOf(fitting + 1);  // 256 bytes with its zero
    EXPECT_EQ(tooLong.privateLength, 0u);
    EXPECT_TRUE(tooLong.hasServentId);  // follows the zero length byte directly
}

TEST_F(HitPacketTest, HitReaching2000BytesIsNotSentAndNotRemembered)
{
    // One channel padded so the whole hit is exactly `size` bytes.
    auto hitOfPadding = [&](size_t padding, NetPacket& hit) {
        XmlNode element("channel name=\"%s\"", std::string(padding, 'p').c_str());
        HitChannel channel{1, 128, 0, &element};
        return hit.makeHit(fake, host, &channel, 1, nullptr, {}, 7, *servent, originated);
    };
    NetPacket probe;
    ASSERT_TRUE(hitOfPadding(0, probe));
    // With no padding the probe measures the fixed part. If that were 300 bytes, 1699 bytes of
    // padding would bring the hit to 1999.
    size_t padding1999 = NetPacket::maxData - 1 - probe.length;

    NetPacket fits;
    EXPECT_TRUE(hitOfPadding(padding1999, fits));
    EXPECT_EQ(fits.length, 1999u);
    EXPECT_TRUE(originated.contains(fits.id));

    // These make 2000, 2001 and 2599 bytes, so the limit itself is already refused, as is a hit
    // far past it.
    for (size_t extra : {1u, 2u, 600u}) {
        SCOPED_TRACE(extra);
        NetPacket tooBig;
        EXPECT_FALSE(hitOfPadding(padding1999 + extra, tooBig));
        EXPECT_FALSE(originated.contains(tooBig.id));
        // Even a refused hit must not leave a length beyond the data buffer.
        EXPECT_LE(tooBig.length, NetPacket::maxData);
    }
}

TEST_F(HitPacketTest, NegativeOrZeroCountMeansNoRecords)
{
    for (int8_t count : {int8_t(0), int8_t(-1), int8_t(-128)}) {
        SCOPED_TRACE(int(count));
        std::string payload = hitHeader(count) + trailerStart(2, 0x20) + char(0) + std::string(16, '\x42');
        NetPacket hit = hitWithPayload(payload);
        HitReader reader(hit);
        // The count is reported as it came, sign included; a caller must not use it as a size.
        EXPECT_EQ(reader.recordCount(), count);
        HitRecord record;
        EXPECT_FALSE(reader.nextRecord(record));
        HitTrailer trailer = reader.readTrailer();
        EXPECT_EQ(trailer.flags, 0x20);
        EXPECT_EQ(trailer.serventId.id[15], 0x42);
        EXPECT_EQ(reader.host(), HostAddr(0x0A000001u, 7056));
    }
}

TEST_F(HitPacketTest, RecordsPromisedButMissingReadAsZerosAndTheTrailerAsWell)
{
    // The header promises five records but only this one follows: eight fixed bytes starting with
    // index 5, an empty name, then the XML and its zero.
    std::string record = std::string("\x05\0\0\0\x80\0\x02\0", 8) + '\0' + std::string("<?xml ?><channel/>") + '\0';
    NetPacket hit = hitWithPayload(hitHeader(5) + record);
    HitReader reader(hit);
    HitRecord first;
    ASSERT_TRUE(reader.nextRecord(first));
    EXPECT_EQ(first.index, 5u);
    EXPECT_TRUE(first.xmlUsable());
    HitRecord missing;
    // The promised count decides the result, not the bytes left, so true does not prove that a
    // record was there. `xmlUsable` tells the two apart.
    ASSERT_TRUE(reader.nextRecord(missing));
    EXPECT_EQ(missing.index, 0u);
    EXPECT_TRUE(missing.xml.empty());
    EXPECT_FALSE(missing.xmlUsable());
    HitTrailer trailer = reader.readTrailer();
    EXPECT_EQ(trailer.flags, 0);
    EXPECT_TRUE(trailer.privateData.empty());
    EXPECT_FALSE(trailer.serventId.isNonZero());
}

TEST_F(HitPacketTest, OpenDataBeyondTwoBytesIsSkippedReadAsSigned)
{
    const std::string id(16, '\x33');
    struct Case {
        uint8_t size;
        std::string extra;  // what sits between the flags and the private-data length byte
    } cases[] = {
        {2, ""},
        {0, ""},  // shorter than the mask and flags still reads them
        {5, "xyz"},
        {0x80, ""},  // -128: skips nothing
        {0xFF, ""},  // -1
    };
    // Size 5 covers mask, flags and three more bytes, so "xyz" is skipped. Read as unsigned, 0x80
    // would skip 126 bytes, run past the payload and lose the id.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.size));
        std::string payload = hitHeader(0) + trailerStart(c.size, 0x08) + c.extra + char(0) + id;
        NetPacket hit = hitWithPayload(payload);
        HitTrailer trailer = HitReader(hit).readTrailer();
        EXPECT_EQ(trailer.flags, 0x08);
        EXPECT_EQ(trailer.openDataSize, int8_t(c.size));
        EXPECT_EQ(trailer.serventId.id[0], 0x33);
        EXPECT_EQ(trailer.serventId.id[15], 0x33);
    }
}

TEST_F(HitPacketTest, PrivateDataOutsideThePayloadReadsAsNothing)
{
    // The length byte promises 200 bytes that are not there; nor is a servent id.
    std::string payload = hitHeader(0) + trailerStart(2, 0) + char(200) + "<?xml ?><servent/>";
    NetPacket hit = hitWithPayload(payload);
    HitTrailer trailer = HitReader(hit).readTrailer();
    EXPECT_TRUE(trailer.privateData.empty());
    // The 18 bytes present would be enough for an id, but they are not taken for one after the
    // private data fails.
    EXPECT_FALSE(trailer.serventId.isNonZero());

    // 15 bytes left for a 16-byte servent id: zeros.
    std::string shortId = hitHeader(0) + trailerStart(2, 0) + char(0) + std::string(15, '\x44');
    NetPacket cut = hitWithPayload(shortId);
    // A partial id would be non-zero here, so this shows that none of the 15 bytes is used.
    EXPECT_FALSE(HitReader(cut).readTrailer().serventId.isNonZero());
}

TEST_F(HitPacketTest, RecordTextsStopAtTheirLimits)
{
    // A name without its zero is cut at 256 bytes; the XML starts right after.
    std::string record = std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(300, 'n') + '\0';
    NetPacket hit = hitWithPayload(hitHeader(1) + record);
    HitReader reader(hit);
    HitRecord read;
    ASSERT_TRUE(reader.nextRecord(read));
    EXPECT_EQ(read.name.length, 256u);
    // 300 letters less the 256 in the name leave 44, which run up to the zero.
    EXPECT_EQ(text(read.xml), std::string(44, 'n'));
    EXPECT_FALSE(read.xmlUsable());
}

TEST(HitRecordRule, XmlIsUsableOnlyWithItsDeclarationAndBelowTheLimit)
{
    std::string xml = "<?xml ?>" + std::string(2000, ' ');
    auto usable = [&](uint32_t length, const char* start) {
        // `start` replaces the first bytes of the text, so the total stays 2008 and every length
        // tried below lies inside it.
        std::string bytes = start + xml.substr(std::strlen(start));
        HitRecord record;
        record.xml = {bytes.data(), length};
        return record.xmlUsable();
    };
    EXPECT_TRUE(usable(1998, "<?xml"));   // 1999 with its zero byte
    EXPECT_FALSE(usable(1999, "<?xml"));  // 2000 with its zero byte
    EXPECT_FALSE(usable(20, "<?xmm"));
    // Four bytes end before the "l", so the length limits the comparison even though the full text
    // follows in memory.
    EXPECT_FALSE(usable(4, "<?xml"));
}
