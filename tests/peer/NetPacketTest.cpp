/*
 * Builds packets with the make functions, encodes them to bytes and checks both the raw layout and
 * what the read functions recover. The usual path is a make call, then throughWire, which leaves
 * the encoded bytes in wire, sets lastReceiveOk and returns the decoded packet, then readPong,
 * readPush or readQuery on that result. Other tests skip the wire and hand the read functions
 * short or overlong payloads, to fix what they return for bytes that are absent. The last test
 * covers the name lookups and needs no fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/XmlNode.h"
#include "peer/NetPacket.h"
#include "core/ByteOrder.h"
#include "PacketTestBed.h"

namespace {

class NetPacketTest : public ::testing::Test, public PacketTestBed {};

// Payload offsets in the tests below count from here; the bytes before it are the id, function,
// TTL, hops and length.
constexpr uint32_t payloadAt = NetPacketWire::headerSize;

}  // namespace

TEST_F(NetPacketTest, PingTravelsAsABareHeaderWithTheVersionStamp)
{
    NetPacket ping;
    ping.makePing(fake, 7);
    EXPECT_EQ(ping.function, NetPacket::functionPing);
    EXPECT_EQ(ping.ttl, 7);
    EXPECT_EQ(ping.hops, 0);
    EXPECT_EQ(ping.length, 0u);
    // 4509 is 0x119D, and it is read back out of the packet id, so a new id carries the version
    // with it.
    EXPECT_EQ(ping.id.version(), 4509u);

    NetPacket got = throughWire(ping);
    ASSERT_TRUE(lastReceiveOk);
    // 16 id bytes, one each for function, TTL and hops, and four for the length make 23; an empty
    // payload adds nothing.
    EXPECT_EQ(wireLength, 23);
    EXPECT_EQ(std::memcmp(wire, ping.id.id, 16), 0);
    EXPECT_EQ(wire[16], 0x00);
    EXPECT_EQ(wire[17], 7);
    EXPECT_EQ(wire[18], 0);
    EXPECT_EQ(got.id, ping.id);
    EXPECT_EQ(got.function, ping.function);
    EXPECT_EQ(got.ttl, 7);
    EXPECT_EQ(got.length, 0u);
}

TEST_F(NetPacketTest, HeaderLengthIsLittleEndianAndHopsTravel)
{
    // 0x1A3 is 419 bytes, a length that needs two bytes, so a swapped byte order would show: A3
    // must come first, then 01.
    NetPacket p = rawPacket(0x80, std::string(0x1A3, 'q'), 9, 4);
    NetPacket got = throughWire(p);
    ASSERT_TRUE(lastReceiveOk);
    EXPECT_EQ(wire[19], 0xA3);
    EXPECT_EQ(wire[20], 0x01);
    EXPECT_EQ(wire[21], 0);
    EXPECT_EQ(wire[22], 0);
    EXPECT_EQ(got.hops, 4);
    EXPECT_EQ(got.ttl, 9);
    ASSERT_EQ(got.length, 0x1A3u);
    EXPECT_EQ(std::memcmp(got.data, p.data, got.length), 0);
}

TEST_F(NetPacketTest, PongAnswersThePingAndPutsTheAddressInNetworkOrder)
{
    NetPacket ping = rawPacket(NetPacket::functionPing, "", 4, 3);
    NetPacket pong;
    pong.makePong(HostAddr(0xC6336407u, 7145), true, ping, 5, 123456);
    EXPECT_EQ(pong.function, NetPacket::functionPong);
    EXPECT_EQ(pong.ttl, 3);  // back as far as the ping came
    EXPECT_EQ(pong.hops, 0);
    EXPECT_EQ(pong.id, ping.id);
    // Two bytes of port, four of address, four of channel count and four of stream output.
    EXPECT_EQ(pong.length, 14u);

    NetPacket got = throughWire(pong);
    const uint8_t* payload = wire + payloadAt;
    // The port goes low byte first while the address goes high octet first: 0xC6336407 is sent as
    // 198, 51, 100, 7.
    EXPECT_EQ(getLE16(payload), 7145);
    EXPECT_EQ(payload[2], 198);
    EXPECT_EQ(payload[3], 51);
    EXPECT_EQ(payload[4], 100);
    EXPECT_EQ(payload[5], 7);
    PongPayload read = got.readPong();
    EXPECT_EQ(read.host, HostAddr(0xC6336407u, 7145));
    EXPECT_EQ(read.channelCount, 5u);
    EXPECT_EQ(read.streamOutput, 123456u);
}

TEST_F(NetPacketTest, PongNotAnnouncingSelfCarriesZeroCounts)
{
    NetPacket ping = rawPacket(NetPacket::functionPing, "");
    NetPacket pong;
    // The 5 and 999 must not reach the wire when the flag is false, yet the address still does.
    pong.makePong(HostAddr(0x0A000001u, 7144), false, ping, 5, 999);
    PongPayload read = throughWire(pong).readPong();
    EXPECT_EQ(read.host, HostAddr(0x0A000001u, 7144));
    EXPECT_EQ(read.channelCount, 0u);
    EXPECT_EQ(read.streamOutput, 0u);
}

TEST_F(NetPacketTest, PushNamesTheHitAndWhereToConnect)
{
    NetPacket hit = rawPacket(NetPacket::functionHit, "");
    NetPacket push;
    push.makePush(fake, hit.id, 4, 6, HostAddr(0xC0000201u, 8000));
    EXPECT_EQ(push.function, NetPacket::functionPush);
    EXPECT_EQ(push.ttl, 6);
    EXPECT_EQ(push.hops, 0);
    // 16 bytes of hit id, four of channel index, four of address and two of port. The port comes
    // last here, whereas a pong starts with it.
    EXPECT_EQ(push.length, 26u);
    // The push has an id of its own; the hit it refers to is named only in the payload.
    EXPECT_NE(push.id, hit.id);

    NetPacket got = throughWire(push);
    const uint8_t* payload = wire + payloadAt;
    EXPECT_EQ(std::memcmp(payload, hit.id.id, 16), 0);
    EXPECT_EQ(payload[20], 192);  // address before port, network order
    EXPECT_EQ(getLE16(payload + 24), 8000);
    PushPayload read = got.readPush();
    EXPECT_EQ(read.targetId, hit.id);
    EXPECT_EQ(read.channelIndex, 4u);
    EXPECT_EQ(read.host, HostAddr(0xC0000201u, 8000));
}

TEST_F(NetPacketTest, TextQueryIsMinimumSpeedThenTheText)
{
    NetPacket query;
    ASSERT_TRUE(query.makeQuery(fake, "jazz", nullptr, 5));
    EXPECT_EQ(query.function, NetPacket::functionQuery);
    EXPECT_EQ(query.ttl, 5);
    ASSERT_EQ(query.length, 7u);
    // The explicit length of 7 keeps the embedded zeros: two speed bytes, four letters and the
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(query.data), 7), std::string("\0\0jazz\0", 7));

    NetPacket got = throughWire(query);
    QueryPayload read = got.readQuery();
    EXPECT_STREQ(read.text, "jazz");
    EXPECT_TRUE(read.xmlPart.empty());
    EXPECT_FALSE(read.hasXml());
}

TEST_F(NetPacketTest, QueryWithoutTextHasASingleZeroByte)
{
    NetPacket query;
    ASSERT_TRUE(query.makeQuery(fake, nullptr, nullptr, 3));
    // Two speed bytes and the terminator, so a null text still leaves a string that can be read.
    EXPECT_EQ(query.length, 3u);
    EXPECT_STREQ(query.readQuery().text, "");
}

TEST_F(NetPacketTest, XmlQueryCarriesTheChannelElementAfterThePlainDeclaration)
{
    XmlNode element("channel name=\"%s\" genre=\"%s\"", "Late Show", "talk");
    NetPacket query;
    ASSERT_TRUE(query.makeQuery(fake, "", &element, 6));

    NetPacket got = throughWire(query);
    QueryPayload read = got.readQuery();
    EXPECT_STREQ(read.text, "");
    ASSERT_TRUE(read.hasXml());
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text(read.xmlPart).rfind("<?xml ?>\r\n<channel ", 0), 0u);
    auto doc = parseXml(read.xmlPart);
    const XmlNode* channel = doc->findElement("channel");
    ASSERT_NE(channel, nullptr);
    EXPECT_STREQ(channel->getAttr("name"), "Late Show");
    EXPECT_STREQ(channel->getAttr("genre"), "talk");
}

TEST_F(NetPacketTest, QueryThatDoesNotFitIsReportedAndStaysWithinThePacket)
{
    // Refused rather than sent cut off in the middle of its XML.
    std::string big(NetPacket::maxData, 'x');
    // The attribute value alone is as long as the largest payload, so the markup around it is
    // bound to push the query over the limit.
    XmlNode element("channel name=\"%s\"", big.c_str());
    NetPacket query;
    EXPECT_FALSE(query.makeQuery(fake, "a", &element, 6));
    EXPECT_LE(query.length, NetPacket::maxData);
}

TEST_F(NetPacketTest, QueryTextIsReadUpToItsZeroOr256Bytes)
{
    // Two speed bytes, then 300 letters with no zero within the first 256. The reader takes 256 of
    // them as text and leaves 300 - 256 = 44 in front of the declaration.
    std::string payload = std::string(2, '\0') + std::string(300, 'k') + "<?xml ?>";
    NetPacket query = rawPacket(NetPacket::functionQuery, payload);
    QueryPayload read = query.readQuery();
    EXPECT_EQ(std::string(read.text), std::string(256, 'k'));
    // What follows the cut text is the XML part, which here is no XML.
    EXPECT_EQ(text(read.xmlPart), std::string(44, 'k') + "<?xml ?>");
    // A declaration further along does not count; the XML part has to begin with it.
    EXPECT_FALSE(read.hasXml());
}

TEST_F(NetPacketTest, ShortQueryPayloadsReadAsEmpty)
{
    // No bytes, half of the speed field, and a text without a terminator. In the last case the
    // text must end with the payload, after "abc".
    for (const std::string& payload : {std::string(), std::string(1, '\0'), std::string("\0\0abc", 5)}) {
        NetPacket query = rawPacket(NetPacket::functionQuery, payload);
    QueryPayload read = query.readQuery();
        SCOPED_TRACE(payload.size());
        EXPECT_STREQ(read.text, payload.size() == 5 ? "abc" : "");
        EXPECT_TRUE(read.xmlPart.empty());
    }
}

TEST_F(NetPacketTest, ShortPongReadsZerosBeyondItsPayload)
{
    std::string full("\x91\x1b\x0a\x00\x00\x02\x05\x00\x00\x00\x07\x00\x00\x00", 14);
    ASSERT_EQ(full.size(), 14u);
    struct Case {
        size_t length;
        uint32_t ip;
        uint16_t port;
        uint32_t channels;
    } cases[] = {
        {0, 0, 0, 0},
        {2, 0, 0x1B91, 0},
        {4, 0x0A000000u, 0x1B91, 0},  // half an address: the missing octets are zero
        {6, 0x0A000002u, 0x1B91, 0},
        {14, 0x0A000002u, 0x1B91, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Cutting the same bytes at each length shows that a field beyond the end reads as zero
        // while the fields before it keep their values.
        PongPayload read = rawPacket(NetPacket::functionPong, full.substr(0, c.length)).readPong();
        EXPECT_EQ(read.host.ip, c.ip);
        EXPECT_EQ(read.host.port, c.port);
        EXPECT_EQ(read.channelCount, c.channels);
    }
}

TEST_F(NetPacketTest, PushTargetReadsAsZerosWhenNotAll16BytesAreThere)
{
    NetPacket hit = rawPacket(NetPacket::functionHit, "");
    NetPacket push;
    push.makePush(fake, hit.id, 9, 2, HostAddr(0x01020304u, 99));

    // Only the length shrinks; the old bytes remain in the buffer, so the reader must go by the
    // length. With 15 bytes the id is zeroed as a whole instead of being returned one byte short.
    push.length = 15;
    PushPayload cut = push.readPush();
    EXPECT_FALSE(cut.targetId.isNonZero());
    EXPECT_EQ(cut.channelIndex, 0u);

    // 20 bytes cover the id and the index, and the address would start at byte 20, so it alone is
    // missing.
    push.length = 20;
    PushPayload partial = push.readPush();
    EXPECT_EQ(partial.targetId, hit.id);
    EXPECT_EQ(partial.channelIndex, 9u);
    EXPECT_EQ(partial.host.ip, 0u);
}

TEST(NetPacketNames, FunctionAndResultNames)
{
    EXPECT_STREQ(NetPacket::functionName(0x00), "PING");
    EXPECT_STREQ(NetPacket::functionName(0x01), "PONG");
    EXPECT_STREQ(NetPacket::functionName(0x40), "PUSH");
    EXPECT_STREQ(NetPacket::functionName(0x80), "QUERY");
    EXPECT_STREQ(NetPacket::functionName(0x81), "HIT");
    EXPECT_STREQ(NetPacket::functionName(0x02), "UNKNOWN");
    EXPECT_STREQ(NetPacket::functionName(0xFF), "UNKNOWN");

    // The position in this array is the numeric value of the result, so reordering the results
    // means reordering these names.
    const char* names[] = {"PROCESS", "DEAD",      "DISCARD",    "ACCEPTED", "BROADCAST",
                           "ROUTE",   "DUPLICATE", "BADVERSION", "DROP"};
    for (int32_t i = 0; i < 9; ++i) EXPECT_STREQ(packetResultName(i), names[i]);
    EXPECT_STREQ(packetResultName(int32_t(PacketResult::drop)), "DROP");
    // One past either end must give the fallback name.
    EXPECT_STREQ(packetResultName(9), "UNKNOWN");
    EXPECT_STREQ(packetResultName(-1), "UNKNOWN");
}
