#pragma once
// Shared set-up for the stream format reader tests: a channel stand-in that
// records what a reader asks of it, inputs that behave like a connection or a
// file, the committed media fixtures, and a log recorder with every kind on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "channel/ChanPacket.h"
#include "channel/ChanPacketRing.h"
#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/HeaderBlock.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"
#include "formats/XmlNode.h"
#include "support/FakeServices.h"

using Bytes = std::string;  // byte strings; std::string keeps building and comparing them short

inline Bytes fixtureBytes(const char* name)
{
    std::string path = std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/" + name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::string fixturePath(const char* name)
{
    return std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/" + name;
}

inline Bytes le16(uint32_t v) { return Bytes{char(v), char(v >> 8)}; }
inline Bytes le32(uint32_t v) { return Bytes{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline Bytes le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }
inline Bytes be32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// ---- Builders for hand-made streams -------------------------------------------

// One Ogg page with the body laced into 255-byte segments. When the packet
// ends on this page the lacing ends with a segment below 255.
inline Bytes oggPage(uint8_t flags, const Bytes& body, bool packetEnds = true)
{
    Bytes table;
    size_t left = body.size();
    while (left >= 255) {
        table += char(255);
        left -= 255;
    }
    if (packetEnds) table += char(left);
    EXPECT_LE(table.size(), 255u);
    Bytes page = "OggS";
    page += char(0);      // version
    page += char(flags);
    page += le64(0);      // granule
    page += le32(1234);   // serial
    page += le32(0);      // sequence
    page += le32(0);      // checksum (nobody checks it)
    page += char(table.size());
    return page + table + body;
}

inline Bytes vorbisIdent(uint32_t nominalBitrate, uint8_t framing = 1)
{
    return Bytes("\x01vorbis", 7) + le32(0) + char(2) + le32(44100) + le32(0) + le32(nominalBitrate) + le32(0) +
           char(0xB8) + char(framing);
}

inline Bytes vorbisComment(const std::vector<std::string>& comments, uint8_t framing = 1)
{
    Bytes out = Bytes("\x03vorbis", 7) + le32(6) + "vendor" + le32(uint32_t(comments.size()));
    for (const std::string& c : comments) out += le32(uint32_t(c.size())) + c;
    return out + char(framing);
}

inline Bytes vorbisSetup(size_t size = 40) { return Bytes("\x05vorbis", 7) + Bytes(size, '\x5a'); }

// A beginning-of-stream page with the identification header, then one page
// with the comment and setup headers.
inline Bytes vorbisHeaderPages(const Bytes& ident, const Bytes& comment, const Bytes& setup = vorbisSetup())
{
    return oggPage(0x02, ident) + oggPage(0x00, comment + setup);
}

inline Bytes mmsChunk(uint16_t type, const Bytes& payload, uint32_t sequence = 0)
{
    return le16(type) + le16(uint32_t(payload.size() + 8)) + le32(sequence) + le16(0x1111) + le16(0x2222) + payload;
}

// A GUID written as text, in the byte order ASF stores it.
inline Bytes asfGuid(const char* text)
{
    unsigned d1, d2, d3, b[8];
    EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                          &b[5], &b[6], &b[7]),
              11);
    Bytes out = le32(d1) + le16(d2) + le16(d3);
    for (unsigned v : b) out += char(v);
    return out;
}

inline const char* const asfHeaderGuid = "75B22630-668E-11CF-A6D9-00AA0062CE6C";
inline const char* const asfFilePropertiesGuid = "8CABDCA1-A947-11CF-8EE4-00C00C205365";
inline const char* const asfStreamPropertiesGuid = "B7DC0791-A9B7-11CF-8EE6-00C00C205365";

inline Bytes asfObject(const char* guid, const Bytes& body) { return asfGuid(guid) + le64(24 + body.size()) + body; }

inline Bytes asfFileProperties(uint32_t packets, uint32_t minSize, uint32_t maxSize, uint32_t bitrate)
{
    Bytes body = Bytes(16, '\x01') + le64(100000) + le64(0) + le64(packets) + le64(1) + le64(2) + le64(3) + le32(2) +
                 le32(minSize) + le32(maxSize) + le32(bitrate);
    return asfObject(asfFilePropertiesGuid, body);
}

inline Bytes asfHeaderObject(uint32_t count, const Bytes& objects)
{
    return asfGuid(asfHeaderGuid) + le64(30 + objects.size()) + le32(count) + Bytes("\x01\x02", 2) + objects;
}

inline Bytes movAtom(const char* type, const Bytes& body) { return be32(uint32_t(8 + body.size())) + type + body; }

// One packet of the packetised channel stream.
inline Bytes chanPacket(const char* type, const Bytes& body)
{
    return Bytes(type, 4) + le16(uint32_t(body.size())) + Bytes(2, '\0') + body;
}
inline Bytes syncPacket(int32_t n) { return chanPacket("SYNC", le32(uint32_t(n))); }

// Counts the notices a packet-stream reader gives the front end.
class NoticeAppHost : public RecordingAppHost {
public:
    void onChannelStarted(ChannelInfo*) override { ++started; }
    void onChannelStopped(ChannelInfo*) override { ++stopped; }
    void onChannelUpdated(ChannelInfo*) override { ++updated; }
    int started = 0, stopped = 0, updated = 0;
};

// Like a connection: every read delivers exactly what was asked or fails the
// way a socket does when the far end has gone. It reports its end once every
// byte was taken, so a stream that ends between two items ends its reader.
class ConnectionInput : public Stream {
public:
    explicit ConnectionInput(Bytes content) : data(std::move(content)) {}

    int32_t read(void* dest, int32_t n) override
    {
        if (n <= 0) return 0;
        if (pos + size_t(n) > data.size()) {
            pos = data.size();
            throw SockException("Closed on read");
        }
        std::memcpy(dest, data.data() + pos, size_t(n));
        pos += size_t(n);
        ++reads;
        if (onRead) onRead(pos);
        return n;
    }
    void write(const void*, int32_t) override {}
    bool eof() override { return pos >= data.size(); }

    size_t consumed() const { return pos; }
    std::function<void(size_t)> onRead;  // told the position after every read
    Bytes data;
    size_t pos = 0;
    int reads = 0;
};

// A connection whose bytes come a few at a time, as from an encoder sending
// live or an upstream node: readSome gives at most `part` bytes, read still
// gives all it is asked.
class TricklingInput : public ConnectionInput {
public:
    TricklingInput(Bytes content, int32_t bytesPerPart) : ConnectionInput(std::move(content)), part(bytesPerPart) {}
    bool readsAsItComes() override { return true; }
    int32_t readSome(void* dest, int32_t n) override { return read(dest, std::min(n, part)); }
    int32_t part;
};

// Counts what was slept, in milliseconds, on the fake clock.
class SleepCountingServices : public FakeServices {
public:
    void sleep(int32_t ms) override
    {
        slept += ms;
        ++sleeps;
        if (onSleep) onSleep();
        FakeServices::sleep(ms);
    }
    std::atomic<int64_t> slept{0};
    std::atomic<int> sleeps{0};
    std::function<void()> onSleep;
};

// What a reader needs of a channel, with every answer under the test's control.
class FakeFeed : public ChannelFeed {
public:
    // The clock the reader sleeps and the ring waits on, and the front end it tells.
    FakeFeed(SystemServices& services, AppHost& frontEnd) : sys(services), frontEnd(frontEnd) { ring.attach(services); }

    Stream& input() override { return *in; }
    ChanPacketRing& packets() override { return ring; }
    HeaderBlock& headerPacket() override { return header; }
    HeaderBlock& previousHeader() override { return previous; }
    HeaderBlock& infoPacket() override { return infoBlock; }
    ChannelInfo infoCopy() const override { return channelInfo; }
    int32_t index() const override { return 3; }

    int32_t syncNumber() const override { return sync; }
    void setSyncNumber(int32_t number) override { sync = number; }
    int32_t icyMetaInterval() const override { return metaInterval; }
    bool paceReads() const override { return paced; }
    int32_t listeners() const override { return listenerCount; }
    bool isActive() const override { return active; }
    bool takeBump() override { return bumped.exchange(false); }
    bool checkIdle() override
    {
        ++idleChecks;
        return idleAfter >= 0 && idleChecks >= idleAfter;
    }
    void refreshInfo() override { ++refreshes; }
    // Records the name the hit list would take over.
    void updateHitList(const XmlNode& element) override
    {
        ChannelInfo seen;
        seen.readFromElement(element);
        hitListUpdates.push_back(seen.name.text());
    }
    int32_t bumpSkips() const override { return skipLimit; }
    int32_t forceReadDelay() const override { return readDelay; }
    void sleep(int32_t ms) override { sys.sleep(ms); }
    uint32_t now() const override { return sys.getTime(); }
    AppHost& host() override { return frontEnd; }
    void applyInfoChange(InfoChange change) override { change(channelInfo); }

    SystemServices& sys;
    AppHost& frontEnd;
    Stream* in = nullptr;
    ChanPacketRing ring;
    HeaderBlock header;
    HeaderBlock previous;
    HeaderBlock infoBlock;
    ChannelInfo channelInfo;
    int32_t sync = 0;
    int32_t metaInterval = 0;
    bool paced = false;
    std::atomic<int32_t> listenerCount{0};
    std::atomic<bool> active{true};
    std::atomic<bool> bumped{false};
    int idleAfter = -1;  // checkIdle says idle from this call on; -1 never
    int idleChecks = 0;
    int refreshes = 0;
    std::vector<std::string> hitListUpdates;
    int32_t skipLimit = 50;
    int32_t readDelay = 0;
};

struct StoredPacket {
    uint32_t type;
    Bytes bytes;

    int32_t syncNumber() const
    {
        int32_t n = 0;
        std::memcpy(&n, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
        return n;
    }
};

class ReaderTest : public ::testing::Test {
protected:
    ReaderTest() : feed(newFeed())
    {
        logSwitches().mask =
            LogSwitches::debugBit | LogSwitches::errorsBit | LogSwitches::networkBit | LogSwitches::channelBit;
    }
    ~ReaderTest() override { logSwitches().mask = 0; }

    // A fresh channel stand-in on this test's clock and front end.
    std::unique_ptr<FakeFeed> newFeed() { return std::make_unique<FakeFeed>(fake, recorder); }

    // Everything still in the ring, oldest first.
    std::vector<StoredPacket> stored()
    {
        std::vector<StoredPacket> out;
        auto packet = std::make_unique<ChanPacket>();
        for (uint32_t n = feed->ring.oldestNumber(); n < feed->ring.nextNumber(); ++n) {
            feed->ring.receivePacket(n, *packet);
            out.push_back({packet->type, Bytes(reinterpret_cast<const char*>(packet->data), packet->len)});
        }
        return out;
    }

    // The DATA bytes in order: what a listener that keeps up receives.
    Bytes dataBytes()
    {
        Bytes out;
        for (const StoredPacket& p : stored())
            if (p.type == ChanPacket::typeData) out += p.bytes;
        return out;
    }

    // The packet types in order as letters, "SDSDH" for SYNC DATA SYNC DATA HEAD.
    std::string typeLetters()
    {
        std::string out;
        for (const StoredPacket& p : stored()) out += char(p.type >> 24);
        return out;
    }

    Bytes header() const { return Bytes(reinterpret_cast<const char*>(feed->header.data), feed->header.len); }

    bool logged(const std::string& text) { return recorder.has(text); }
    int countLogged(const std::string& prefix) { return recorder.countStartingWith(prefix); }

    // Runs the reader and gives its failure message, or "" when it ended normally.
    template <typename Run>
    std::string failureOf(Run&& run)
    {
        try {
            run();
        } catch (GeneralException& e) {
            return e.what();
        }
        return "";
    }

    SleepCountingServices fake;
    NoticeAppHost recorder;
    std::unique_ptr<FakeFeed> feed;
};
