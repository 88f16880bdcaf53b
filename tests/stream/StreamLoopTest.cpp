#include "stream/StreamLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/ChanPacket.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "net/TcpSocket.h"
#include "servent/StreamRecord.h"
#include "settings/MountSettings.h"
#include "stream/StreamSession.h"
#include "support/FilterSetup.h"
#include "support/ServentTestBed.h"
#include "support/StreamBytes.h"

namespace {

std::string framed(const char* type, const std::string& bytes)
{
    std::string out(type, 4);
    out += char(bytes.size() & 0xFF);
    out += char(bytes.size() >> 8);
    out += std::string(2, '\0');
    return out + bytes;
}

// A connected loopback pair: the player's end, which the test reads, and the
// node's, which the loop takes over. small: both ends keep little in their
// buffers, so the node's end is soon full.
struct Connection {
    int player = -1;
    std::unique_ptr<TcpSocket> node;

    ~Connection()
    {
        if (player >= 0) ::close(player);
    }
};

std::unique_ptr<Connection> connectPlayer(bool small = false)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    auto c = std::make_unique<Connection>();
    c->player = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (small) {
        int bytes = 4096;
        ::setsockopt(c->player, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    ::connect(c->player, reinterpret_cast<sockaddr*>(&at), sizeof at);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    if (small) {
        int bytes = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    c->node = std::make_unique<TcpSocket>(fd);
    c->node->host = HostAddr(loopbackIp, 40000);
    return c;
}

// What has arrived at the player's end, without waiting for more.
std::string arrived(int fd)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

// Whether the node has closed the player's connection.
bool closedByNode(int fd)
{
    char byte;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// The node's own loop with one thread that never runs by itself: each test
// runs its passes, on a clock it moves.
class Loop : public ::testing::Test {
protected:
    Loop()
    {
        loop.start(1);
        ch = bed.channels.newChannel(infoOfLive(), "/live");
        ch->setStatus(ChannelStatus::BROADCAST);
        ch->syncNumber = 1;
    }
    ~Loop() override
    {
        // The thread's body ends every stream still served and goes.
        loop.stop();
        ThreadRecord& record = loop.threadRecord(0);
        record.func(&record);
        ch->thread.active = false;
        ch->reset();
    }

    static ChannelInfo infoOfLive()
    {
        ChannelInfo info;
        info.name.set("Jazz FM");
        info.bitrate = 128;
        info.contentType = ContentType::MP3;
        info.id.fromText("0123456789ABCDEF0123456789ABCDEF");
        return info;
    }

    void store(uint32_t type, const std::string& bytes)
    {
        ch->packets.writePacket(ChanPacket(type, bytes.data(), uint32_t(bytes.size())));
    }
    void storeSync(int32_t n) { store(ChanPacket::typeSync, syncBytes(n)); }
    void storeData(const std::string& bytes) { store(ChanPacket::typeData, bytes); }

    // Hands the connection over as a sender would, with the channel's count raised.
    bool adopt(Connection& c, StreamHandoff::Kind kind, uint32_t pos = 0)
    {
        StreamHandoff h;
        h.kind = kind;
        h.channel = ch;
        h.pos = pos;
        if (kind == StreamHandoff::Kind::raw) h.rules = RawRules{};
        if (kind == StreamHandoff::Kind::meta) {
            MetaRules rules;
            rules.meta.start(bed.fake().getTime());
            rules.interval = 8;
            h.rules = rules;
        }
        h.preview.client = c.node->host;
        h.preview.startTime = bed.fake().getTime();
        h.generation = ch->packets.generation();
        h.mount = ch->mountCopy();
        h.type = ContentType::MP3;
        h.statusSince = bed.fake().getTime();
        (kind == StreamHandoff::Kind::relay ? ch->relays : ch->listeners).fetch_add(1);
        return loop.adopt(std::move(h), *c.node);
    }

    void pass() { loop.runPass(0, 0); }

    // The row of the only stream in use.
    int32_t onlyRow()
    {
        int32_t found = -1;
        for (int32_t i = 0; i < loop.rows(); ++i)
            if (loop.record(i)->inUse) found = i;
        return found;
    }

    ServentTestBed bed{std::make_unique<NoThreadServices>()};
    StreamLoop& loop = *bed.context.streamLoop;
    Channel* ch = nullptr;
};

}  // namespace

namespace {

// DATA packet n of the stress test: a mark, its number and length, then bytes
// that depend on the number and the place and are never the mark, so a player
// that lost the rest of a packet shows the next packet's mark exactly where
// the cut is, and any other mix of packets shows as a wrong byte.
constexpr uint8_t stressMark = 0xA5;
constexpr uint32_t stressHead = 7;

std::string stressPayload(uint32_t n)
{
    const uint32_t len = stressHead + 1 + (n * 7919u) % 1500;
    std::string p(len, '\0');
    p[0] = char(stressMark);
    std::memcpy(&p[1], &n, 4);
    const uint16_t l = uint16_t(len);
    std::memcpy(&p[5], &l, 2);
    for (uint32_t k = stressHead; k < len; ++k) {
        uint8_t b = uint8_t(n * 7 + k);
        p[k] = char(b == stressMark ? 0x5A : b);
    }
    return p;
}

// Checks what one player got: whole packets (or, where it fell behind, the
// start of one followed at once by a later one) in increasing order.
struct StressCheck {
    bool add(const std::string& bytes)
    {
        for (char c : bytes) {
            const uint8_t b = uint8_t(c);
            if (at < stressHead) {
                if (at == 0 && b != stressMark) return false;
                head[at++] = b;
                if (at == stressHead) {
                    uint32_t n;
                    uint16_t l;
                    std::memcpy(&n, head + 1, 4);
                    std::memcpy(&l, head + 5, 2);
                    if (any && n <= number) return false;
                    number = n;
                    len = l;
                    any = true;
                    if (len == stressHead) at = 0;
                }
                continue;
            }
            uint8_t expected = uint8_t(number * 7 + at);
            if (expected == stressMark) expected = 0x5A;
            if (b != expected) {
                // Only the mark of a later packet may come in the middle of one.
                if (b != stressMark) return false;
                ++cuts;
                head[0] = b;
                at = 1;
                continue;
            }
            if (++at == len) {
                at = 0;
                ++packets;
            }
        }
        return true;
    }

    uint8_t head[stressHead] = {};
    uint32_t at = 0, len = 0, number = 0;
    bool any = false;
    uint64_t packets = 0, cuts = 0;
};

// Checks what one relay stream got: whole frames of SYNC, DATA and META
// packets, each as stored (DATA bodies are the stress payloads, descriptions
// "<d N/>"), numbers rising; only the last frame may be cut short, where the
// stream ended.
struct RelayCheck {
    bool add(const std::string& bytes)
    {
        pending += bytes;
        size_t at = 0;
        while (pending.size() - at >= 8) {
            const char* head = pending.data() + at;
            const uint32_t len = uint32_t(uint8_t(head[4])) | uint32_t(uint8_t(head[5])) << 8;
            if (head[6] || head[7]) return false;
            if (pending.size() - at < 8 + len) break;
            const std::string type(head, 4), body(head + 8, len);
            uint32_t n = 0;
            if (type == "SYNC") {
                if (len != 4) return false;
                std::memcpy(&n, body.data(), 4);
                if (n <= sync) return false;
                sync = n;
            } else if (type == "DATA") {
                if (len < stressHead) return false;
                std::memcpy(&n, &body[1], 4);
                // After its own SYNC, or a later packet's where the stream skipped.
                if (n <= data || n < sync || body != stressPayload(n)) return false;
                data = n;
            } else if (type == "META") {
                if (std::sscanf(body.c_str(), "<d %u/>", &n) != 1 || body != "<d " + std::to_string(n) + "/>" || n <= meta)
                    return false;
                meta = n;
            } else {
                return false;
            }
            ++packets;
            at += 8 + len;
        }
        pending.erase(0, at);
        return true;
    }

    std::string pending;
    uint32_t sync = 0, data = 0, meta = 0;
    uint64_t packets = 0;
};

}  // namespace

TEST_F(Loop, EachKindOfStreamGetsWhatItsSenderWouldSend)
{
    struct Case {
        StreamHandoff::Kind kind;
        std::string expected;
    } cases[] = {
        // Raw: the first DATA after each new SYNC, every HEAD, no META.
        {StreamHandoff::Kind::raw, "one" "twothree" "head" "four"},
        // With metadata every 8 bytes: the same stream bytes, blocks between.
        {StreamHandoff::Kind::meta, "onetwoth" + metaBlock("Hello") + "reefour"},
        // Relay: every packet, framed.
        {StreamHandoff::Kind::relay, framed("SYNC", syncBytes(1)) + framed("DATA", "one") + framed("DATA", "dup") +
                                         framed("SYNC", syncBytes(2)) + framed("META", "<channel/>") +
                                         framed("DATA", "twothree") + framed("HEAD", "head") +
                                         framed("SYNC", syncBytes(3)) + framed("DATA", "four")},
    };
    ch->updateInfo([](ChannelInfo& info) { info.track.title.set("Hello"); });
    storeSync(1);
    storeData("one");
    storeData("dup");
    storeSync(2);
    store(ChanPacket::typeMeta, "<channel/>");
    storeData("twothree");
    store(ChanPacket::typeHead, "head");
    storeSync(3);
    storeData("four");
    for (const Case& c : cases) {
        auto player = connectPlayer();
        ASSERT_TRUE(adopt(*player, c.kind));
        pass();
        EXPECT_EQ(arrived(player->player), c.expected) << int(c.kind);
    }
    EXPECT_TRUE(bed.logged("SYNC wait: 0 - 1"));
}

// The SYNC rules are the players': a relay stream passes on every packet,
// however long a run without stream data.
TEST_F(Loop, ARelayStreamCarriesEveryPacketHoweverLongARunWithoutData)
{
    auto relay = connectPlayer();
    ASSERT_TRUE(adopt(*relay, StreamHandoff::Kind::relay, ch->packets.nextNumber()));
    pass();
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const std::string meta = "<channel n=\"" + std::to_string(i) + "\"/>";
        store(ChanPacket::typeMeta, meta);
        expected += framed("META", meta);
        pass();
    }
    EXPECT_EQ(arrived(relay->player), expected);
    EXPECT_GE(onlyRow(), 0);
    EXPECT_FALSE(bed.loggedContaining("Unable to sync"));
}

TEST_F(Loop, ANewPacketReachesEveryWaitingPlayerOfTheChannel)
{
    std::vector<std::unique_ptr<Connection>> players;
    for (int i = 0; i < 20; ++i) {
        players.push_back(connectPlayer());
        ASSERT_TRUE(adopt(*players.back(), StreamHandoff::Kind::raw));
    }
    pass();
    EXPECT_EQ(bed.node->servents.countStreams(true), 20);
    storeSync(1);
    storeData("live");
    pass();
    for (auto& p : players) EXPECT_EQ(arrived(p->player), "live");
    storeSync(2);
    storeData("more");
    pass();
    for (auto& p : players) EXPECT_EQ(arrived(p->player), "more");
    EXPECT_EQ(ch->listeners.load(), 20);
}

TEST_F(Loop, AFullSocketIsWaitedForAndGetsTheRestInOrder)
{
    auto player = connectPlayer(true);
    ASSERT_TRUE(adopt(*player, StreamHandoff::Kind::raw));
    pass();
    std::string sent;
    for (int i = 0; i < 8; ++i) {
        std::string bytes(16384, char('a' + i));
        storeSync(i + 1);
        storeData(bytes);
        sent += bytes;
    }
    pass();
    // The socket took only part: the rest waits for room, however often the loop looks.
    std::string got = arrived(player->player);
    ASSERT_LT(got.size(), sent.size());
    for (int i = 0; i < 100 && got.size() < sent.size(); ++i) {
        ::poll(nullptr, 0, 5);
        loop.runPass(0, 50);
        got += arrived(player->player);
    }
    EXPECT_EQ(got, sent);
}

// A stream that is behind gets the packets it is owed several to a write,
// the socket taking any part of them: what arrives is still, byte for byte,
// what its sender would write packet by packet.
TEST_F(Loop, AStreamBehindGetsItsPacketsInWritesOfManyAndLosesNothing)
{
    const uint32_t start = ch->packets.nextNumber();
    std::string raw, relay;
    // All within the ring: 25 SYNC and DATA pairs and 3 more DATA.
    for (int i = 0; i < 25; ++i) {
        const std::string bytes(1000 + 997 * i % 7000, char('a' + i % 26));
        storeSync(i + 1);
        storeData(bytes);
        raw += bytes;
        relay += framed("SYNC", syncBytes(i + 1)) + framed("DATA", bytes);
        if (i % 10 == 3) {
            storeData("dup");  // no new SYNC: no player gets it
            relay += framed("DATA", "dup");
        }
    }
    for (StreamHandoff::Kind kind : {StreamHandoff::Kind::raw, StreamHandoff::Kind::relay}) {
        auto player = connectPlayer(true);
        ASSERT_TRUE(adopt(*player, kind, start));
        pass();
        const std::string& expected = kind == StreamHandoff::Kind::raw ? raw : relay;
        std::string got = arrived(player->player);
        ASSERT_LT(got.size(), expected.size()) << "the socket took it all at once";
        for (int i = 0; i < 400 && got.size() < expected.size(); ++i) {
            loop.runPass(0, 20);
            got += arrived(player->player);
        }
        EXPECT_TRUE(got == expected) << int(kind) << ": " << got.size() << " of " << expected.size();
        loop.stop(onlyRow());
        pass();
    }
}

// While a stream's socket is full, the packets it is owed may leave the
// ring: a player goes on with those still held (in order, the rest of the
// one partly sent lost), a relay stream ends, its framing broken otherwise.
TEST_F(Loop, PacketsOwedThatLeaveTheRingAreSkippedByPlayersAndEndARelay)
{
    for (StreamHandoff::Kind kind : {StreamHandoff::Kind::raw, StreamHandoff::Kind::relay}) {
        auto player = connectPlayer(true);
        ASSERT_TRUE(adopt(*player, kind, ch->packets.nextNumber()));
        pass();
        const uint32_t first = uint32_t(ch->packets.nextNumber());
        for (uint32_t i = 0; i < 40; ++i) {
            storeSync(int32_t(first + i));
            storeData(stressPayload(first + i));
        }
        pass();  // the socket fills, packets are owed
        for (uint32_t i = 40; i < 240; ++i) {
            storeSync(int32_t(first + i));
            storeData(stressPayload(first + i));
        }
        std::string got;
        for (int i = 0; i < 100 && onlyRow() >= 0; ++i) {
            loop.runPass(0, 10);
            got += arrived(player->player);
        }
        if (kind == StreamHandoff::Kind::relay) {
            EXPECT_TRUE(bed.logged("Stream channel: Fell behind")) << "relay";
            EXPECT_EQ(onlyRow(), -1);
        } else {
            StressCheck check;
            EXPECT_TRUE(check.add(got));
            EXPECT_LE(check.cuts, 1u);
            EXPECT_GT(check.number, first + 64) << "went on with what the ring still holds";
            loop.stop(onlyRow());
            pass();
        }
    }
}

TEST_F(Loop, StreamsEndAsTheirSendersDoAndLowerTheChannelCount)
{
    struct Case {
        const char* name;
        std::function<void(int32_t row)> cause;
        const char* logged;  // nullptr: ends without a line
    } cases[] = {
        {"ring silent", [this](int32_t) { bed.fake().advance(31); }, "Stream channel: Timeout"},
        {"stopped while waiting", [this](int32_t row) { loop.stop(row); }, "Stream channel: Reader stopped"},
        {"channel closed",
         [this](int32_t) {
             ch->role = ChannelRole::FREE;
             storeData("x");
         },
         "Stream channel: Channel closed"},
        {"preview used up",
         [this](int32_t) {
             bed.manager.maxPreviewTime = 10;
             bed.fake().advance(11);
             storeData("x");
         },
         "Stream channel: Preview time limit reached"},
    };
    for (const Case& c : cases) {
        ch->role = ChannelRole::BROADCAST;
        bed.manager.maxPreviewTime = 0;
        // A public client, which the preview rules apply to.
        addFilter(bed.manager.filters, 0xFFFFFFFFu, AddressFilter::flagNetwork | AddressFilter::flagDirect);
        auto player = connectPlayer();
        player->node->host = HostAddr(ipOf(198, 51, 100, 7), 40000);
        ASSERT_TRUE(adopt(*player, StreamHandoff::Kind::raw, ch->packets.nextNumber()));
        pass();
        const int32_t row = onlyRow();
        ASSERT_GE(row, 0) << c.name;
        EXPECT_EQ(ch->listeners.load(), 1) << c.name;
        c.cause(row);
        pass();
        EXPECT_TRUE(bed.logged(c.logged)) << c.name;
        EXPECT_TRUE(closedByNode(player->player)) << c.name;
        EXPECT_EQ(onlyRow(), -1) << c.name;
        EXPECT_EQ(ch->listeners.load(), 0) << c.name;
        bed.manager.filters.clear();
    }
}

TEST_F(Loop, ASocketThatTakesNothingForTenSecondsEnds)
{
    auto player = connectPlayer(true);
    ASSERT_TRUE(adopt(*player, StreamHandoff::Kind::raw));
    for (int i = 0; i < 4; ++i) {
        storeSync(i + 1);
        storeData(std::string(16384, 'x'));
    }
    pass();
    ASSERT_GE(onlyRow(), 0);
    bed.fake().advance(10);
    pass();
    EXPECT_GE(onlyRow(), 0);  // ten seconds are allowed
    bed.fake().advance(1);
    pass();
    EXPECT_EQ(onlyRow(), -1);
    EXPECT_TRUE(bed.logged("Stream channel: Timeout"));
}

TEST_F(Loop, AnAbortedStreamFailsItsWriteAsAnInterruptedSocketDoes)
{
    auto player = connectPlayer(true);
    ASSERT_TRUE(adopt(*player, StreamHandoff::Kind::raw));
    for (int i = 0; i < 4; ++i) {
        storeSync(i + 1);
        storeData(std::string(16384, 'x'));
    }
    pass();
    const int32_t row = onlyRow();
    ASSERT_GE(row, 0);
    loop.abort(row);
    loop.runPass(0, 1000);
    EXPECT_EQ(onlyRow(), -1);
    EXPECT_TRUE(bed.loggedContaining("Stream channel: Closed: "));
}

TEST_F(Loop, AHandedOverPlayerFreesItsSlotAndShowsAsAStreamRecord)
{
    storeSync(1);
    storeData("abc");
    Servent& slot = *bed.table.claimSlot();
    auto player = connectPlayer();
    ASSERT_EQ(::send(player->player, "\r\n", 2, 0), 2);  // the request's headers end
    slot.setSocket(std::move(player->node));
    slot.type = Servent::typeStream;
    slot.setChannelId(ch->infoId());
    slot.setAgent("TestPlayer/1.0");
    slot.thread.active = true;
    StreamSession session(slot, ch);
    session.run(false, true);
    EXPECT_TRUE(session.handedOver);
    // What the slot's thread does once its role returns.
    slot.reset(true);
    EXPECT_EQ(slot.type.load(), Servent::typeNone);
    pass();
    const int32_t row = onlyRow();
    ASSERT_GE(row, 0);
    const StreamRecord& r = *loop.record(row);
    EXPECT_EQ(r.status.load(), Servent::statusConnected);
    EXPECT_EQ(r.remoteHost().ip, loopbackIp);
    EXPECT_STREQ(r.labels().agent, "TestPlayer/1.0");
    EXPECT_TRUE(r.labels().channelId.equals(ch->infoId()));
    EXPECT_EQ(bed.table.countStreams(true), 1);
    EXPECT_EQ(bed.table.countStreams(false), 0);  // loopback is private by default
    EXPECT_EQ(bed.table.countFromAddress(loopbackIp), 1);
    std::string got = arrived(player->player);
    EXPECT_NE(got.find("\r\n\r\nabc"), std::string::npos) << got;
}

// A player hears the source as it sends: the bytes of the DATA packet being
// filled go out as they are added, the rest once it is whole; whether the
// packet goes out at all is the SYNC rule's, decided at its first bytes. A
// relay stream sends the packet's frame head, with its whole length, then its
// bytes as they are added: on the wire, exactly the packet stored.
TEST_F(Loop, PlayersAndRelayStreamsGetThePacketBeingFilledAsItComes)
{
    const std::string relayed = framed("SYNC", syncBytes(2)) + framed("DATA", "abcdefghij");
    const size_t headEnd = relayed.size() - 10;
    struct Case {
        StreamHandoff::Kind kind;
        bool newSync;  // a SYNC with a new number goes before the packet
        std::vector<std::string> seen;  // after each part, after the store
    } cases[] = {
        {StreamHandoff::Kind::raw, true, {"abc", "abcdefgh", "abcdefghij"}},
        {StreamHandoff::Kind::raw, false, {"", "", ""}},
        {StreamHandoff::Kind::meta, true, {"abc", "abcdefgh" + metaBlock("Hello"), "abcdefgh" + metaBlock("Hello") + "ij"}},
        {StreamHandoff::Kind::relay, true,
         {relayed.substr(0, headEnd + 3), relayed.substr(0, headEnd + 8), relayed}},
    };
    ch->updateInfo([](ChannelInfo& info) { info.track.title.set("Hello"); });
    loop.setLiveCadence(0);  // every part as it comes
    for (const Case& c : cases) {
        storeSync(1);
        storeData("x");
        auto player = connectPlayer();
        ASSERT_TRUE(adopt(*player, c.kind, ch->packets.nextNumber()));
        pass();
        // Without a SYNC of its own the packet is one the player must not take.
        if (c.newSync) storeSync(2);
        pass();
        std::string got;
        ch->packets.beginPartial(10);
        ch->packets.appendPartial("abc", 3);
        pass();
        got += arrived(player->player);
        EXPECT_EQ(got, c.seen[0]) << int(c.kind) << c.newSync;
        ch->packets.appendPartial("defgh", 5);
        pass();
        got += arrived(player->player);
        EXPECT_EQ(got, c.seen[1]) << int(c.kind) << c.newSync;
        ch->packets.appendPartial("ij", 2);
        ch->packets.storePartial(ChanPacket(ChanPacket::typeData, "abcdefghij", 10));
        pass();
        got += arrived(player->player);
        EXPECT_EQ(got, c.seen[2]) << int(c.kind) << c.newSync;
        loop.stop(onlyRow());
        pass();
        ASSERT_EQ(onlyRow(), -1);
    }
    EXPECT_TRUE(bed.logged("SYNC wait: 0 - 0"));  // the packet held back, once whole
}

// A relay stream sends the frame head of the packet being filled, with its
// whole length, then its bytes as they come, whatever the players' cadence:
// what it sends is only ever the packet as stored, and a description stored
// meanwhile waits for the packet and follows it. When the packet is not
// stored as begun (its upstream failed inside it and the next did not bring
// it again), the stream, with part of the frame sent, cannot go on: it ends,
// and the node it goes to asks again.
TEST_F(Loop, ARelayStreamCarriesThePacketBeingFilledWholeOrEndsInsideIt)
{
    const std::string begun = framed("SYNC", syncBytes(2)) + framed("DATA", "abcdefghij").substr(0, 8 + 3);
    ChanPacketRing& ring = ch->packets;
    struct Case {
        const char* what;
        std::function<void()> end;  // of the packet begun with "abc" of 10 bytes
        std::string expected;
    } cases[] = {
        {"stored whole",
         [&] {
             ring.appendPartial("defghij", 7);
             ring.storePartial(ChanPacket(ChanPacket::typeData, "abcdefghij", 10));
         },
         framed("SYNC", syncBytes(2)) + framed("DATA", "abcdefghij") + framed("META", "<d/>")},
        {"dropped", [&] { ring.dropPartial(); }, begun},
        {"stored with other bytes", [&] { ring.storePartial(ChanPacket(ChanPacket::typeData, "abcdefghi", 9)); }, begun},
        {"another begun",
         [&] {
             ring.dropPartial();
             ring.beginPartial(4);
             ring.appendPartial("wxyz", 4);
         },
         begun},
    };
    auto cutOffEnds = [&] {
        int n = 0;
        for (const std::string& line : bed.logLines())
            n += line.find("Velmoray stream ended: the packet it was sending was cut off upstream") != std::string::npos;
        return n;
    };
    loop.setLiveCadence(60000);  // far longer than the test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int endsBefore = cutOffEnds();
        auto relay = connectPlayer();
        ASSERT_TRUE(adopt(*relay, StreamHandoff::Kind::relay, ring.nextNumber()));
        storeSync(2);
        pass();
        ring.beginPartial(10);
        ring.appendPartial("abc", 3);
        pass();
        EXPECT_EQ(arrived(relay->player), begun);
        ring.writeAfterFill(ChanPacket(ChanPacket::typeMeta, "<d/>", 4));
        pass();
        c.end();
        pass();
        std::string got = begun + arrived(relay->player);
        EXPECT_EQ(got, c.expected);
        const bool ends = c.expected == begun;
        EXPECT_EQ(cutOffEnds() - endsBefore, ends ? 1 : 0);
        if (ends) {
            EXPECT_TRUE(closedByNode(relay->player));
            EXPECT_EQ(onlyRow(), -1);
        } else {
            loop.stop(onlyRow());
            pass();
        }
        EXPECT_EQ(ch->relays.load(), 0);
        ring.dropPartial();
    }
}

// Parts of the packet being filled reach players at most once a cadence: one
// added within it waits for it (or for the packet, stored whole, which goes
// out at once).
TEST_F(Loop, PartsComingWithinTheLiveCadenceWaitForItAStoredPacketDoesNot)
{
    loop.setLiveCadence(60000);  // far longer than the test
    auto player = connectPlayer();
    ASSERT_TRUE(adopt(*player, StreamHandoff::Kind::raw, ch->packets.nextNumber()));
    storeSync(2);
    pass();
    ch->packets.beginPartial(7);
    ch->packets.appendPartial("abc", 3);
    pass();
    EXPECT_EQ(arrived(player->player), "abc");  // the first since the channel was last served
    ch->packets.appendPartial("def", 3);
    pass();
    ch->packets.appendPartial("g", 1);
    pass();
    EXPECT_EQ(arrived(player->player), "");
    ch->packets.storePartial(ChanPacket(ChanPacket::typeData, "abcdefg", 7));
    pass();
    EXPECT_EQ(arrived(player->player), "defg");
}

// A player whose channel ends moves to its mount's fallback, as on its own
// thread: the fallback's header, then its stream from a player's start.
TEST_F(Loop, APlayerWhoseChannelEndsMovesToTheFallbackOrEnds)
{
    struct Case {
        const char* fallback;  // of /live; empty: none
        std::string expected;
        const char* logged;
    } cases[] = {
        {"/backup", "aH2b", "Stream moved from /live to fallback /backup"},
        {"", "a", "Stream channel: Channel closed"},
    };
    for (const Case& c : cases) {
        MountSettings::List mounts;
        if (c.fallback[0]) mounts.set("/live", c.fallback);
        bed.channels.mounts.replace(mounts);
        ch->role = ChannelRole::BROADCAST;
        ChannelInfo info;
        info.name.set("Backup");
        info.contentType = ContentType::MP3;
        info.bitrate = 128;
        info.id.fromText("FEDCBA9876543210FEDCBA9876543210");
        Channel* backup = bed.channels.newChannel(info, "/backup");
        ASSERT_NE(backup, nullptr);
        backup->role = ChannelRole::BROADCAST;
        backup->setStatus(ChannelStatus::BROADCAST);
        backup->syncNumber = 1;
        backup->headerPacket.set("H2", 2);
        backup->headerPacket.pos = backup->packets.writePacket(ChanPacket(ChanPacket::typeHead, "H2", 2));
        ChanPacket sync;
        sync.initSync(3);
        backup->packets.writePacket(sync);
        backup->packets.writePacket(ChanPacket(ChanPacket::typeData, "b", 1));

        auto player = connectPlayer();
        const uint32_t from = ch->packets.nextNumber();
        ASSERT_TRUE(adopt(*player, StreamHandoff::Kind::raw, from));
        storeSync(int32_t(from + 1));
        storeData("a");
        pass();
        ch->reset();
        pass();
        std::string got = arrived(player->player);
        EXPECT_EQ(got, c.expected) << c.fallback;
        EXPECT_TRUE(bed.logged(c.logged)) << c.fallback;
        EXPECT_EQ(backup->listeners.load(), c.fallback[0] ? 1 : 0) << c.fallback;
        if (!c.fallback[0]) {
            EXPECT_TRUE(closedByNode(player->player));
        }
        // The loop ends the moved player; a new channel takes the live one's place.
        loop.stop();
        ThreadRecord& record = loop.threadRecord(0);
        record.func(&record);
        EXPECT_EQ(backup->listeners.load(), 0) << c.fallback;
        backup->thread.active = false;
        backup->reset();
        ASSERT_TRUE(loop.start(1));
        ch = bed.channels.newChannel(infoOfLive(), "/live");
        ASSERT_NE(ch, nullptr);
        ch->setStatus(ChannelStatus::BROADCAST);
        ch->syncNumber = 1;
    }
}

// ---- Many players at once ------------------------------------------------------------------


// Players join and leave while the channel writes, on three loop threads,
// and other threads read the records as the pages do and stop some: every
// player gets whole packets in order, and in the end every record is free
// and the channel counts no listener. Under ThreadSanitizer this also shows
// that the loop threads, the writer, the joining threads and the readers of
// the records share nothing unguarded.
// live: the source fills each DATA packet in parts, which players take as they come.
// relays: relay streams join and leave too, descriptions are stored meanwhile
// (as an update from the pages is), and now and then a packet is cut off in
// the middle (its upstream failed), which relay streams inside it end on.
void playersJoinAndLeaveWhileAChannelWrites(bool live, bool relays = false)
{
    ServentTestBed bed;  // real threads
    StreamLoop& loop = *bed.context.streamLoop;
    ASSERT_TRUE(loop.start(3));
    ChannelInfo info;
    info.name.set("Stress");
    info.contentType = ContentType::MP3;
    info.id.fromText("00112233445566778899AABBCCDDEEFF");
    Channel* ch = bed.channels.newChannel(info, "/stress");
    ASSERT_NE(ch, nullptr);
    ch->setStatus(ChannelStatus::BROADCAST);
    ch->syncNumber = 1;

    constexpr uint32_t total = 1500;
    std::atomic<bool> writing{true};
    std::atomic<int> bad{0}, joined{0};
    std::atomic<uint64_t> packets{0}, cuts{0};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= total; ++i) {
            ChanPacket sync;
            sync.initSync(int32_t(i));
            ch->packets.writePacket(sync);
            const std::string p = stressPayload(i);
            const ChanPacket data(ChanPacket::typeData, p.data(), uint32_t(p.size()));
            if (live) {
                // Past the mark and number, which a player's check needs
                // whole: they come as one part.
                const bool cutOff = relays && i % 40 == 0 && data.len > 2 * stressHead;
                ch->packets.beginPartial(data.len);
                for (uint32_t at = 0; at < (cutOff ? data.len / 2 : data.len);) {
                    const uint32_t part =
                        cutOff && at == 0 ? stressHead : std::min<uint32_t>(data.len - at, 1 + (i + at) % 300);
                    ch->packets.appendPartial(data.data + at, part);
                    at += part;
                    if (at < data.len) std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
                if (cutOff)
                    ch->packets.dropPartial();
                else
                    ch->packets.storePartial(data);
            } else {
                ch->packets.writePacket(data);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        writing = false;
    });
    std::thread describer;
    if (relays) {
        describer = std::thread([&] {
            for (uint32_t d = 1; writing; ++d) {
                const std::string text = "<d " + std::to_string(d) + "/>";
                ch->packets.writeAfterFill(ChanPacket(ChanPacket::typeMeta, text.data(), uint32_t(text.size())));
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    std::atomic<uint64_t> relayed{0};
    std::vector<std::thread> players;
    for (int j = 0; j < (relays ? 9 : 6); ++j) {
        players.emplace_back([&, j] {
            const bool relay = j >= 6;
            std::atomic<int32_t>& count = relay ? ch->relays : ch->listeners;
            while (writing) {
                auto c = connectPlayer();
                StreamHandoff h;
                h.kind = relay ? StreamHandoff::Kind::relay : StreamHandoff::Kind::raw;
                h.channel = ch;
                h.pos = ch->packets.nextNumber();
                if (!relay) h.rules = RawRules{};
                h.preview.client = c->node->host;
                h.generation = ch->packets.generation();
                count.fetch_add(1);
                if (!loop.adopt(std::move(h), *c->node)) {
                    count.fetch_sub(1);
                    ++bad;
                    return;
                }
                ++joined;
                // Each stays a while (longer for some), then hangs up.
                StressCheck check;
                RelayCheck relayCheck;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + 40 * (j % 6));
                char buffer[8192];
                while (writing && std::chrono::steady_clock::now() < until) {
                    pollfd p{c->player, POLLIN, 0};
                    if (::poll(&p, 1, 20) <= 0) continue;
                    ssize_t n = ::recv(c->player, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n <= 0) break;
                    if (!(relay ? relayCheck.add(std::string(buffer, size_t(n))) : check.add(std::string(buffer, size_t(n)))))
                        ++bad;
                }
                packets += check.packets;
                cuts += check.cuts;
                relayed += relayCheck.packets;
            }
        });
    }
    std::thread pages([&] {
        uint32_t turn = 0;
        while (writing) {
            bed.table.countStreams(true);
            bed.table.streamOutputRate(true);
            for (int32_t i = 0; i < loop.rows(); ++i) {
                const StreamRecord* r = loop.record(i);
                if (!r || !r->inUse) continue;
                (void)r->labels();
                (void)r->remoteHost();
                if (++turn % 97 == 0) loop.stop(i);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    writer.join();
    for (std::thread& t : players) t.join();
    pages.join();
    if (describer.joinable()) describer.join();

    // A hung-up player ends at a write after its hang-up has come back; a few
    // more packets make sure there is one.
    uint32_t more = total;
    EXPECT_TRUE(waitUntil([&] {
        ChanPacket sync;
        sync.initSync(int32_t(++more));
        ch->packets.writePacket(sync);
        const std::string p = stressPayload(more);
        ch->packets.writePacket(ChanPacket(ChanPacket::typeData, p.data(), uint32_t(p.size())));
        for (int32_t i = 0; i < loop.rows(); ++i)
            if (loop.record(i)->inUse) return false;
        return ch->listeners.load() == 0 && ch->relays.load() == 0;
    }));
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(joined.load(), relays ? 9 : 6);
    EXPECT_GT(packets.load(), uint64_t(total));
    if (relays) {
        EXPECT_GT(relayed.load(), uint64_t(total));
    }
    ::testing::Test::RecordProperty("cuts", std::to_string(cuts.load()));
    loop.stop();
    EXPECT_TRUE(waitUntil([&] {
        for (int32_t i = 0; i < loop.threadCount(); ++i)
            if (!loop.threadRecord(i).allLeft()) return false;
        return true;
    }));
    ch->thread.active = false;
    ch->reset();
}

TEST(LoopStress, PlayersJoinAndLeaveWhileAChannelWrites) { playersJoinAndLeaveWhileAChannelWrites(false); }

// The same with a source whose packets come in parts, which the players take
// as they come and then the rest of each once it is whole.
TEST(LoopStress, LivePlayersJoinAndLeaveWhileTheSourceFillsPackets) { playersJoinAndLeaveWhileAChannelWrites(true); }

// And with relay streams, which take every part as it comes, descriptions
// that wait for the packet being filled, and packets cut off inside.
TEST(LoopStress, LiveRelayStreamsJoinAndLeaveWhileTheSourceFillsAndCutsPackets)
{
    playersJoinAndLeaveWhileAChannelWrites(true, true);
}
