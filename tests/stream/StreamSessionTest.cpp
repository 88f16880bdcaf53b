/*
 * Checks what a node writes to its clients when it streams a channel: raw, ICY metadata and relay
 * streams, their response headers, who is admitted, and the playlists that lead there. A typical
 * Delivery test stores packets in a channel's ring, connects a memory socket to a slot, runs a
 * stream session on the test's own thread, and compares the socket's output and the log. A sender
 * returns only when its stream ends, so the socket's afterWrite callback is used to look at state,
 * end a channel or move the clock in mid-stream. connect() must come before session(), because it
 * drops the slot's old session. The ChannelRequest tests at the end send whole requests over
 * loopback sockets to a slot that serves them.
 */
#include "stream/StreamSession.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/ChanPacket.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/RelayPath.h"
#include "core/TextUtil.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "net/TcpSocket.h"
#include "settings/MountSettings.h"
#include "stream/IcyMetadata.h"
#include "support/FreePort.h"
#include "support/MemorySocket.h"
#include "support/ServentTestBed.h"
#include "support/StreamBytes.h"
#include "support/FilterSetup.h"

namespace {

// The two kinds of client the rules tell apart: the public one is subject to the preview, bitrate
// and stream limits tested below, the loopback one is exempt from them.
const HostAddr publicPlayer(ipOf(198, 51, 100, 7), 40000);
const HostAddr localPlayer(loopbackIp, 40000);

// The packets of a relay stream, after its magic.
struct WirePacket {
    uint32_t type;
    // A copy of the payload, because the ChanPacket it comes from lives for one turn of the
    // parsing loop.
    std::string data;
};

// Splits what sendRelay() wrote: the first four bytes go to magic, the rest is read as packets
// until the position reaches the end. The input must hold at least the four magic bytes, and any
// response headers must be cut off first. It is taken by value, so the pointer handed to the
// reader stays valid for the whole call.
std::vector<WirePacket> parseRelayStream(std::string bytes, std::string& magic)
{
    magic = bytes.substr(0, 4);
    BufferStream in(bytes.data() + 4, int32_t(bytes.size() - 4));
    std::vector<WirePacket> packets;
    while (in.pos < in.size) {
        ChanPacket p;
        p.receivePacket(in);
        // The length is passed explicitly, so a payload with zero bytes in it comes through whole.
        packets.push_back({p.type, std::string(reinterpret_cast<char*>(p.data), p.len)});
    }
    return packets;
}

// A node with its channel manager whose threads never run: the test plays the
// channel's source itself by storing packets, and runs each sender on its own
// thread until the ring runs dry (30 seconds of the fake clock).
class Delivery : public ::testing::Test {
protected:
    ~Delivery() override
    {
        // Slots are stopped before the channels are reset, so nothing is left serving a channel
        // when it goes. This runs in the destructor body, while the bed and the sessions still
        // exist.
        bed.stopAllSlots();
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
            // No thread is there to clear this flag itself, so it is cleared by hand before the
            // reset.
            cm->channel(i).thread.active = false;
            cm->channel(i).reset();
        }
    }

    // Makes a channel that is ready to be sent, with no source behind it. Each one gets the same
    // identifier and the mount /live, so a test that needs a second channel from here resets the
    // first one before it asks.
    Channel& playingChannel(const char* name = "Jazz FM", ContentType type = ContentType::MP3)
    {
        ChannelInfo info;
        info.name.set(name);
        info.genre.set("Jazz");
        info.url.set("http://jazz.example/");
        info.desc.set("Smooth");
        info.bitrate = 128;
        info.contentType = type;
        info.id.fromText("0123456789ABCDEF0123456789ABCDEF");
        Channel* ch = cm->newChannel(info, "/live");
        EXPECT_NE(ch, nullptr);
        ch->setStatus(ChannelStatus::BROADCAST);
        // A sync number of 0 means that no SYNC has come yet, and players are then kept waiting
        // until they get "Channel not ready" (see PlayerWaitsAMinuteForAChannelWithoutSync).
        ch->syncNumber = 1;
        return *ch;
    }

    static void store(Channel& ch, uint32_t type, const std::string& bytes)
    {
        // The packet goes straight into the ring, as the channel's source would put it there. The
        // explicit size lets the bytes contain zeros.
        ch.packets.writePacket(ChanPacket(type, bytes.data(), uint32_t(bytes.size())));
    }
    // The payload of a SYNC packet carries its number, so the caller chooses whether numbers rise,
    // repeat or start again.
    static void storeSync(Channel& ch, int32_t n) { store(ch, ChanPacket::typeSync, syncBytes(n)); }
    static void storeData(Channel& ch, const std::string& bytes) { store(ch, ChanPacket::typeData, bytes); }

    // A slot of the table, running (as far as the senders can tell) and
    // connected, with a new stream session for the connection.
    MemorySocket* connect(Servent& s, const HostAddr& client, const std::string& request = "\r\n")
    {
        s.thread.active = true;
        sessions.erase(&s);  // the next session() starts the connection's own
        // Ownership of the socket goes to the slot, and the returned pointer is only for looking
        // at it. Tests read output and the other fields before they reset the slot.
        return giveSocket(s, std::make_unique<MemorySocket>(client, request));
    }

    // The stream session of the slot's current connection, sending ch (none:
    // for the checks that need no channel).
    StreamSession& session(Servent& s, Channel& ch) { return sessionFor(s, &ch); }
    // Passes no channel, but if the slot's connection already has a session, that one is returned
    // with the channel it was made for. Tests use this to look at a session after writeHeaders()
    // has run on it.
    StreamSession& session(Servent& s) { return sessionFor(s, nullptr); }
    // Keeps one session per slot until the next connect(), so what writeHeaders() learned from the
    // request is still there when a sender is called. The channel matters only on the first call
    // for a connection; later calls ignore it.
    StreamSession& sessionFor(Servent& s, Channel* ch)
    {
        // Looking up a slot for the first time creates an empty entry, and the check below fills
        // it. The reference writes the new session into the map itself.
        std::unique_ptr<StreamSession>& found = sessions[&s];
        if (!found) found = std::make_unique<StreamSession>(s, ch);
        return *found;
    }

    void allowPublicPlayers()
    {
        // Adds a filter with the direct flag that covers the public clients of these tests. Under
        // the default filters they are refused, as PreviewAdmission shows.
        addFilter(bed.manager.filters, 0xFFFFFFFFu, AddressFilter::flagNetwork | AddressFilter::flagDirect);
    }

    int countLogged(const std::string& line)
    {
        int n = 0;
        // Whole lines must be equal. The log keeps growing over the rounds of a test, so callers
        // take a count before the action and compare with it afterwards.
        for (const std::string& l : bed.logLines()) n += l == line;
        return n;
    }

    // Error lines of the message with the origin of the request (RequestOrigin).
    int countErrors(const std::string& message)
    {
        // Matches the end of an error line: a space, then "(client", the address and port,
        // optionally a comma and more text, then the closing bracket. It is static, so the pattern
        // is compiled once.
        static const std::regex origin(" \\(client [0-9.]+:[0-9]+(, .+)?\\)");
        int n = 0;
        // Finding the message at position 0 makes it a prefix and so makes the substr() valid. The
        // rest of the line must then match the origin completely, so a longer message that merely
        // starts with the same words is not counted.
        for (const auto& [type, l] : bed.recorder.lines())
            n += type == LogType::Error && l.rfind(message, 0) == 0 && std::regex_match(l.substr(message.size()), origin);
        return n;
    }

    // Declared first and so destroyed last: the pointer below leads into it, and the sessions
    // refer to its slots.
    ServentTestBed bed{std::make_unique<NoThreadServices>()};
    ChannelManager* cm = &bed.channels;
    // Must stay after the bed, so that the sessions are destroyed while the slots they were made
    // with still exist.
    std::map<Servent*, std::unique_ptr<StreamSession>> sessions;
};

// ---- The raw stream ------------------------------------------------------------------------

TEST_F(Delivery, RawStreamSendsTheFirstDataAfterEachSyncAndEveryHead)
{
    // Seven packets in this ring are never meant to give seven pieces of output: the SYNC packets
    // and the META packet only steer the sender, "dup" has no SYNC of its own, and what remains is
    // "one", "two", "head" and "three".
    Channel& ch = playingChannel();
    storeSync(ch, 1);
    storeData(ch, "one");
    storeData(ch, "dup");  // no new SYNC: not sent
    storeSync(ch, 2);
    store(ch, ChanPacket::typeMeta, "<channel/>");
    storeData(ch, "two");
    store(ch, ChanPacket::typeHead, "head");
    storeSync(ch, 3);
    storeData(ch, "three");

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    int32_t listenersWhileSending = -1;
    // sendRaw() returns only after the stream has ended, so the listener count during the stream
    // can be read only from inside a write. The -1 it starts from would show that no write took
    // place.
    sock->afterWrite = [&](MemorySocket&) { listenersWhileSending = ch.listeners; };

    session(s, ch).sendRaw();
    EXPECT_EQ(sock->output, "onetwoheadthree");
    EXPECT_EQ(listenersWhileSending, 1);
    EXPECT_EQ(ch.listeners.load(), 0);
    // The sender leaves the slot's status as it found it; moving it on to closing or error is left
    // to run(), which is tested further down.
    EXPECT_EQ(s.status.load(), Servent::statusConnected);
    EXPECT_TRUE(bed.loggedWithOrigin("Stream channel: Timeout"));
    EXPECT_TRUE(bed.logged("SYNC wait: 0 - 1"));
}

// The header reaches a player from the channel's header block, not from its HEAD packet in the
// ring. The block's position tells the sender where that packet lies, so it can begin just behind
// it and not send "HDR" twice.
TEST_F(Delivery, RawStreamStartsWithTheHeaderBlockAndNeverRepeatsIt)
{
    Channel& ch = playingChannel("Ogg", ContentType::OGG);
    storeSync(ch, 1);
    ch.headerPacket.set("HDR", 3);
    // writePacket() returns the number the packet got in the ring. Counted from 0, the SYNC is
    // packet 0 and this HEAD is packet 1, so the sender starts at 2 of the six packets, which is
    // what the "2/0-6" in the log line below says.
    ch.headerPacket.pos = ch.packets.writePacket(ChanPacket(ChanPacket::typeHead, "HDR", 3));
    storeData(ch, "a");  // before the next SYNC: the sender starts after the header
    storeSync(ch, 2);
    storeData(ch, "b");
    store(ch, ChanPacket::typeHead, "NEW");  // a later header goes out as it comes

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    session(s, ch).sendRaw();
    EXPECT_EQ(sock->output, "HDRbNEW");
    EXPECT_TRUE(bed.logged("Send 3 bytes header "));
    // It starts after the header it was sent.
    EXPECT_TRUE(bed.logged("Starting Raw stream at 2/0-6: Ogg"));
}

// A new player gets playerBacklog seconds of the stream at once (at the
// channel's bitrate, 128 kbit/s when it names none), from a packet boundary;
// a relaying node gets everything the ring holds.
TEST_F(Delivery, PlayersStartTheirBacklogBehindLiveAndRelaysGetEverything)
{
    constexpr int pairs = 20;
    constexpr size_t packetBytes = 8000;  // half a second at 128 kbit/s
    // Each packet is filled with its own letter, from A for the oldest to T for the twentieth, so
    // the output shows which packets arrived.
    auto label = [](int k) { return char('A' + k); };
    // Builds what a client should get when the given number of newest packets is sent: tail(2) is
    // 8000 times S followed by 8000 times T.
    auto tail = [&](int packets) {
        std::string out;
        for (int k = pairs - packets; k < pairs; ++k) out += std::string(packetBytes, label(k));
        return out;
    };
    // The backlog in bytes is seconds times bitrate: 4 s at 128 kbit/s are 64000 bytes, or 8
    // packets, and 1 s at 64 kbit/s is 8000 bytes, or 1 packet. A bitrate of 0 counts as 128, so 1
    // s gives 2 packets. A backlog of 0 still gives the newest packet, and 60 s would be 960000
    // bytes, more than the 160000 stored, so all 20 come. The relay case has backlog 0 and still
    // expects everything.
    struct Case {
        int32_t backlog;
        int32_t bitrate;
        bool relay;
        int packets;  // how many of the newest packets arrive
    } cases[] = {
        {4, 128, false, 8},  {1, 128, false, 2},  {0, 128, false, 1}, {1, 0, false, 2},
        {1, 64, false, 1},   {60, 128, false, pairs}, {0, 128, true, pairs},
    };
    for (const Case& c : cases) {
        bed.manager.playerBacklog = c.backlog;
        Channel& ch = playingChannel();
        // playingChannel() sets 128 kbit/s, so the bitrate of the case is put in afterwards.
        ch.updateInfo([&](ChannelInfo& info) { info.bitrate = c.bitrate; });
        for (int k = 0; k < pairs; ++k) {
            // Every DATA packet gets a SYNC of its own, because the raw sender skips data that has
            // no new SYNC before it.
            storeSync(ch, k + 1);
            storeData(ch, std::string(packetBytes, label(k)));
        }
        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        std::string trace = "backlog " + std::to_string(c.backlog) + " bitrate " + std::to_string(c.bitrate);
        if (c.relay) {
            session(s, ch).sendRelay();
            std::string magic;
            std::string data;
            // The relay stream also carries HEAD, META and SYNC packets, so only the DATA payloads
            // are joined for the comparison.
            for (const WirePacket& p : parseRelayStream(sock->output, magic))
                if (p.type == ChanPacket::typeData) data += p.data;
            EXPECT_EQ(data, tail(c.packets)) << trace;
        } else {
            session(s, ch).sendRaw();
            EXPECT_EQ(sock->output.size(), c.packets * packetBytes) << trace;
            EXPECT_EQ(sock->output, tail(c.packets)) << trace;
        }
        // Slot 0 and the channel are used again in the next round, which must begin with an empty
        // ring and a free slot.
        s.reset(true);
        ch.reset();
    }
}

// An Ogg player starts on a page that opens a packet, after the stream header.
TEST_F(Delivery, OggPlayersStartOnAPageThatOpensAPacket)
{
    // Fakes an Ogg page as far as the sender looks at it: the capture pattern "OggS", a version
    // byte of 0, and the header type byte, whose lowest bit says that the page continues a packet
    // begun on an earlier page.
    auto page = [](char fill, bool continued) {
        std::string p(8000, fill);
        p.replace(0, 4, "OggS");
        p[4] = 0;
        p[5] = continued ? 1 : 0;
        return p;
    };
    bed.manager.playerBacklog = 1;  // 16000 bytes: the two newest pages would do
    Channel& ch = playingChannel("Ogg", ContentType::OGG);
    ch.headerPacket.set("HDR", 3);
    ch.headerPacket.pos = ch.packets.writePacket(ChanPacket(ChanPacket::typeHead, "HDR", 3));
    // The newest two pages, c and d, would fill the backlog, but both continue a packet that a
    // decoder could not begin in the middle of. The start therefore moves back to b, the nearest
    // page that opens one. Page a would do as well but lies further back than needed, so it is not
    // sent.
    const std::string pages[] = {page('a', false), page('b', false), page('c', true), page('d', true)};
    for (int k = 0; k < 4; ++k) {
        storeSync(ch, k + 1);
        storeData(ch, pages[k]);
    }
    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    session(s, ch).sendRaw();
    EXPECT_EQ(sock->output, "HDR" + pages[1] + pages[2] + pages[3]);
}

// A chained Ogg stream (a logical stream per track): a player whose backlog
// reaches into an earlier track begins with that track's header, from the
// ring or, once the ring has lost it, from the previous header block, and
// gets the tracks since as a chain.
TEST_F(Delivery, OggPlayersOfAChainedStreamBeginInTheTrackTheirBacklogReaches)
{
    // A page of 4000 bytes that opens a packet: the two bytes after "OggS" are 0. The length 6 is
    // given because a string made from the bare literal would end at its first zero byte.
    auto page = [](char fill) {
        std::string p(4000, fill);
        p.replace(0, 6, std::string("OggS\0\0", 6));
        return p;
    };
    // The previous header block holds "P1" here, so the output shows where
    // the first track's header came from.
    const std::string tail = page('b') + page('c') + page('d') + "H2" + page('e');
    // One second reaches back 16000 bytes, which are the four pages b, c, d and e, so the player
    // starts inside the first track and needs that track's header, then meets "H2" where the
    // second track begins. With backlog 0 only page e is wanted, which lies in the second track,
    // so "H2" alone goes first.
    struct Case {
        const char* what;
        int32_t backlog;       // seconds at 128 kbit/s: 16000 bytes, four pages
        bool firstHeadInRing;  // the first track's HEAD packet still held
        std::string expected;
    } cases[] = {
        {"into the first track: its header from the ring", 1, true, "H1" + tail},
        {"the ring lost it: the previous header block", 1, false, "P1" + tail},
        {"within the latest track: the header block", 0, true, "H2" + page('e')},
    };
    for (const Case& c : cases) {
        bed.manager.playerBacklog = c.backlog;
        Channel& ch = playingChannel("Chain", ContentType::OGG);
        // Counts through the whole round, so the SYNC numbers keep rising across both tracks.
        int sync = 0;
        // The ring number of the first track's HEAD. It is given to the previous header block
        // below and also used to check whether the ring still holds that packet.
        const uint32_t first = ch.packets.writePacket(ChanPacket(ChanPacket::typeHead, "H1", 2));
        // A long first track: its HEAD leaves the ring.
        if (!c.firstHeadInRing)
            for (int k = 0; k < 40; ++k) {
                // Forty pairs are 80 packets, enough to push the first HEAD out of the ring. The
                // assertion on the oldest number below confirms it.
                storeSync(ch, ++sync);
                storeData(ch, page('a'));
            }
        for (char fill : {'b', 'c', 'd'}) {
            storeSync(ch, ++sync);
            storeData(ch, page(fill));
        }
        // The reader keeps the first track's header as the previous one when the second begins.
        ch.previousHeader.set("P1", 2);
        // The position ties the kept header to the place in the ring where its track began, so the
        // sender can tell which header belongs to the data it starts with.
        ch.previousHeader.setPos(first);
        ch.headerPacket.set("H2", 2);
        ch.headerPacket.pos = ch.packets.writePacket(ChanPacket(ChanPacket::typeHead, "H2", 2));
        storeSync(ch, ++sync);
        storeData(ch, page('e'));
        // Checks the premise of the case: the HEAD is gone exactly when the oldest number held is
        // above its own. If the ring's capacity changed, this would fail here instead of letting
        // the case test something else.
        ASSERT_EQ(ch.packets.oldestNumber() > first, !c.firstHeadInRing) << c.what;

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        session(s, ch).sendRaw();
        // The sizes are compared first because they make a readable failure. The contents are then
        // compared with a plain ==, which keeps pages of several thousand bytes out of the
        // message.
        EXPECT_EQ(sock->output.size(), c.expected.size()) << c.what;
        EXPECT_TRUE(sock->output == c.expected) << c.what;
        s.reset(true);
        ch.reset();
    }
}

// Players asking for metadata start behind live the same way.
TEST_F(Delivery, MetaStreamStartsItsBacklogBehindLive)
{
    bed.manager.playerBacklog = 1;
    Channel& ch = playingChannel();
    // Six packets of half a second each, A to F. A backlog of one second is 16000 bytes, so the
    // player starts at E.
    for (int k = 0; k < 6; ++k) {
        storeSync(ch, k + 1);
        storeData(ch, std::string(8000, char('A' + k)));
    }
    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    // The first interval of 8192 bytes takes all 8000 bytes of E and then 192 bytes of F.
    session(s, ch).sendMeta(8192);
    ASSERT_GE(sock->output.size(), 8192u);  // the first interval; the rest waits for the next
    EXPECT_EQ(sock->output.substr(0, 8000), std::string(8000, 'E'));
    EXPECT_EQ(sock->output.substr(8000, 192), std::string(192, 'F'));
}

// A SYNC counts as new when its number differs from the last one, not only when it is higher. If
// the sender waited for a number above 100, everything after "a" would be lost when the source
// starts again at 1.
TEST_F(Delivery, RawStreamFollowsASourceWhoseNumberingRestarted)
{
    Channel& ch = playingChannel();
    storeSync(ch, 100);
    storeData(ch, "a");
    storeSync(ch, 1);
    storeData(ch, "b");
    storeSync(ch, 2);
    storeData(ch, "c");

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    session(s, ch).sendRaw();
    EXPECT_EQ(sock->output, "abc");
}

TEST_F(Delivery, RawStreamGivesUpAfterThirtyPacketsInARowWithoutData)
{
    // The boundary from both sides. After "a", each "x" has no new SYNC and is skipped: 29 skipped
    // packets are tolerated and the stream then ends because the ring is dry, while the 30th in a
    // row ends it with the sync error.
    struct Case {
        int unsent;
        const char* ending;
    } cases[] = {{29, "Stream channel: Timeout"}, {30, "Stream channel: Unable to sync"}};
    for (const Case& c : cases) {
        Channel& ch = playingChannel();
        storeSync(ch, 1);
        storeData(ch, "a");
        for (int i = 0; i < c.unsent; ++i) storeData(ch, "x");

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        // The log still holds the lines of earlier rounds, so only the increase is checked.
        int before = countErrors(c.ending);
        session(s, ch).sendRaw();
        EXPECT_EQ(sock->output, "a") << c.unsent;
        EXPECT_EQ(countErrors(c.ending), before + 1) << c.unsent;
        s.reset(true);
        ch.reset();
    }
}

// Nothing is sent, and no listener is counted, while the channel has no SYNC. How long the player
// waits depends on the channel's role.
TEST_F(Delivery, PlayerWaitsAMinuteForAChannelWithoutSync)
{
    // A relay searches and tries hosts for three minutes: its player waits as long.
    for (ChannelRole role : {ChannelRole::BROADCAST, ChannelRole::RELAY}) {
        Channel& ch = playingChannel();
        ch.role = role;
        // Takes back what playingChannel() set. The DATA packet stored next must not be enough to
        // make the channel count as ready.
        ch.syncNumber = 0;
        storeData(ch, "never");

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        uint32_t start = bed.fake().getTime();
        session(s, ch).sendRaw();
        EXPECT_EQ(sock->output, "");
        EXPECT_TRUE(bed.loggedWithOrigin("Stream channel: Channel not ready"));
        const uint32_t waited = bed.fake().getTime() - start;
        const uint32_t limit = uint32_t(role == ChannelRole::RELAY ? relayReadySeconds : channelReadySeconds);
        EXPECT_GE(waited, limit);
        // The wait goes on in steps, so it may pass its limit a little; two seconds are allowed
        // for that.
        EXPECT_LT(waited, limit + 2);
        EXPECT_EQ(ch.listeners.load(), 0);
        s.reset(true);
        ch.role = ChannelRole::ALLOCATED;
        ch.reset();
    }
}

// A player that has gone away must not hold its slot for the rest of the ready time. The socket is
// closed before the wait begins, and the wait must return false in under two seconds of the fake
// clock.
TEST_F(Delivery, WaitingForAChannelEndsWithTheClient)
{
    Channel& ch = playingChannel();
    ch.setStatus(ChannelStatus::SEARCH);
    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    sock->close();
    uint32_t start = bed.fake().getTime();
    EXPECT_FALSE(session(s, ch).waitForChannel());
    EXPECT_LT(bed.fake().getTime() - start, 2u);
}

// Waits on signals for real and says when it does; a plain sleep is noted.
class WaitWatchingServices : public NoThreadServices {
public:
    // Notes the call before passing it on, so the test sees that the code under test fell back to
    // sleeping.
    void sleep(int32_t ms) override
    {
        slept = true;
        NoThreadServices::sleep(ms);
    }
    // The caller holds the lock when it gets here, and wait_for() gives it up only once it is
    // waiting. The timeout the caller asked for is ignored: the wait lasts up to ten real seconds,
    // long enough that running out means the signal did not come.
    void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t) override
    {
        waiting = true;
        if (signal.wait_for(lock, std::chrono::seconds(10)) == std::cv_status::timeout) missedSignal = true;
    }
    // Atomic because the player's thread sets them while the test's thread reads them.
    std::atomic<bool> slept{false}, waiting{false}, missedSignal{false};
};

// Uses two real threads, unlike the Delivery tests: one blocks in waitForChannel() while the other
// plays the relay that gets its upstream. The test fails if the waiting thread ever slept, so a
// return to polling would be noticed even if the player were still answered.
TEST(PlayerWait, APlayerWaitingForItsChannelIsAnsweredByTheFirstPacketNotByAPoll)
{
    auto services = std::make_unique<WaitWatchingServices>();
    // Taken before the pointer is moved into the bed. The object itself stays where it is, so the
    // reference remains valid as long as the bed lives.
    WaitWatchingServices& watch = *services;
    ServentTestBed bed(std::move(services));
    ChannelInfo info;
    info.name.set("Late FM");
    info.id.fromText("0123456789ABCDEF0123456789ABCDEF");
    Channel* ch = bed.channels.newChannel(info);
    ASSERT_NE(ch, nullptr);
    ch->setStatus(ChannelStatus::SEARCH);  // a relay still looking for its upstream

    Servent& s = bed.table.slot(0);
    s.thread.active = true;
    giveSocket(s, std::make_unique<MemorySocket>(localPlayer, "\r\n"));
    StreamSession session(s, ch);
    std::atomic<bool> ready{false};
    // The loop after this holds the test back until the player is really waiting; packets written
    // earlier would make the channel ready at once and the wake-up would go untested. Stopping on
    // slept as well keeps the loop from spinning forever if the code polls.
    std::thread player([&] { ready = session.waitForChannel(); });
    while (!watch.waiting && !watch.slept) std::this_thread::yield();

    // The relay gets its upstream: the first packets arrive.
    ch->setStatus(ChannelStatus::RECEIVE);
    // Set before the packet is written, because that write wakes the player, which must then find
    // the channel ready.
    ch->syncNumber = 1;
    const std::string sync = syncBytes(1);
    ch->packets.writePacket(ChanPacket(ChanPacket::typeSync, sync.data(), uint32_t(sync.size())));
    player.join();

    EXPECT_TRUE(ready.load());
    EXPECT_FALSE(watch.slept.load()) << "the wait polled instead of waking on the packet";
    EXPECT_FALSE(watch.missedSignal.load());
    // No thread runs behind this slot, so the flag set by hand above is taken back by hand before
    // the bed is destroyed.
    s.thread.active = false;
    ch->reset();
}

// The channel goes away while its sender is inside a write. "a" is already out, and "b", though it
// was in the ring, must not follow.
TEST_F(Delivery, ChannelFreedWhileSendingEndsTheStream)
{
    Channel& ch = playingChannel();
    storeSync(ch, 1);
    storeData(ch, "a");
    storeSync(ch, 2);
    storeData(ch, "b");

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    sock->afterWrite = [&](MemorySocket&) { ch.reset(); };
    session(s, ch).sendRaw();
    EXPECT_EQ(sock->output, "a");
    EXPECT_TRUE(bed.loggedWithOrigin("Stream channel: Channel closed"));
    EXPECT_EQ(ch.listeners.load(), 0);  // the reset already cleared it: never below 0
}

// A channel that ends under its player ends the player's stream at once,
// not after the ring's 30 seconds, even when the slot is taken again at once.
TEST_F(Delivery, AnEndedChannelEndsItsPlayerAtOnceEvenWhenItsSlotIsTakenAgain)
{
    Channel& ch = playingChannel();
    storeSync(ch, 1);
    storeData(ch, "a");
    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    // Also serves as the marker that the callback has done its work, so later writes do not reset
    // the new channel.
    Channel* next = nullptr;
    sock->afterWrite = [&](MemorySocket&) {
        if (next) return;
        ch.reset();
        next = &playingChannel("Next");  // the first free slot: the same one
        storeSync(*next, 1);
        storeData(*next, "other channel");
    };
    const uint32_t before = bed.fake().getTime();
    session(s, ch).sendRaw();
    // The new channel lives in the very same object, so the sender cannot notice the change from
    // its pointer or from the channel being in use. It has to recognise that the slot now holds
    // another channel, or "other channel" would go to this player.
    ASSERT_EQ(next, &ch);
    EXPECT_EQ(sock->output, "a");
    EXPECT_TRUE(bed.loggedWithOrigin("Stream channel: Channel closed"));
    // Thirty seconds would pass on the fake clock if the sender merely waited for the ring to run
    // dry.
    EXPECT_LT(bed.fake().getTime() - before, 2u);
    EXPECT_EQ(next->listeners.load(), 0);  // the player never counted for the next channel
}

// When the mount it plays has a fallback, the player moves there and goes on:
// the fallback's header first, then its stream from a player's start.
TEST_F(Delivery, APlayerMovesToItsMountsFallbackWhenItsChannelEnds)
{
    const std::string backupId = "FEDCBA9876543210FEDCBA9876543210";
    // The player moves only when the fallback exists, is playing and has the same content type as
    // what it has been getting. The fallback may be named by mount or by channel identifier. In
    // the other cases the stream stops at "a".
    struct Case {
        const char* what;
        const char* fallback;  // of /live; empty: none
        ContentType backupType;
        bool backupPlays;
        std::string expected;  // what the player gets
    } cases[] = {
        {"to another mount", "/backup", ContentType::MP3, true, "aBackup"},
        {"to a channel by its identifier", "FEDCBA9876543210FEDCBA9876543210", ContentType::MP3, true, "aBackup"},
        {"no fallback: the stream ends", "", ContentType::MP3, true, "a"},
        {"a fallback not playing yet", "/backup", ContentType::MP3, false, "a"},
        {"a fallback of another kind", "/backup", ContentType::OGG, true, "a"},
        {"a fallback nobody publishes", "/nobody", ContentType::MP3, true, "a"},
    };
    for (const Case& c : cases) {
        MountSettings::List mounts;
        // With an empty fallback the list stays empty, and replacing the old list with it removes
        // the entry of the round before.
        if (c.fallback[0]) mounts.set("/live", c.fallback);
        cm->mounts.replace(mounts);
        Channel& live = playingChannel();
        storeSync(live, 1);
        storeData(live, "a");

        ChannelInfo info;
        info.name.set("Backup");
        info.contentType = c.backupType;
        info.bitrate = 128;
        info.id.fromText(backupId.c_str());
        Channel* backup = cm->newChannel(info, "/backup");
        ASSERT_NE(backup, nullptr);
        backup->role = ChannelRole::BROADCAST;
        // Without these two settings the fallback exists and has data in its ring but is not
        // playing, which must not be enough to move to it.
        if (c.backupPlays) {
            backup->setStatus(ChannelStatus::BROADCAST);
            backup->syncNumber = 1;
        }
        // The number 7 does not follow on from the live channel's 1, so the sender has to start
        // afresh with the fallback's numbering.
        storeSync(*backup, 7);
        storeData(*backup, "Backup");

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        int32_t backupListeners = -1;
        sock->afterWrite = [&](MemorySocket&) {
            // Ends the live channel as soon as its only data is out. The second check runs on the
            // write that brings the fallback's data and reads the listener count while the player
            // is there.
            if (sock->output == "a") live.reset();
            if (sock->output == "aBackup") backupListeners = backup->listeners;
        };
        const std::string movedLine = std::string("Stream moved from /live to fallback ") + c.fallback;
        const bool moved = c.expected != "a";
        // A player that moved stays until the fallback's ring runs dry, which logs the timeout.
        // One that did not move ends because its channel closed.
        const std::string ending = moved ? "Stream channel: Timeout" : "Stream channel: Channel closed";
        const int movesBefore = countLogged(movedLine), endingsBefore = countErrors(ending);
        session(s, live).sendRaw();
        EXPECT_EQ(sock->output, c.expected) << c.what;
        EXPECT_EQ(countLogged(movedLine), movesBefore + (moved ? 1 : 0)) << c.what;
        EXPECT_EQ(countErrors(ending), endingsBefore + 1) << c.what;
        if (moved) {
            EXPECT_EQ(backupListeners, 1) << c.what;
        }
        // Holds for both outcomes: a moved player is counted off again when it leaves, and one
        // that stayed behind was not counted at all.
        EXPECT_EQ(backup->listeners.load(), 0) << c.what;
        s.reset(true);
        // The live channel was already reset by the callback, so only the fallback is left to
        // free.
        backup->reset();
    }
}

// An Ogg player that moves gets the fallback's headers, so its stream goes on
// as a chained one; a metadata player keeps its interval and hears the new title.
TEST_F(Delivery, AMovedPlayerGetsTheFallbacksHeaderAndTitles)
{
    MountSettings::List mounts;
    mounts.set("/live", "/backup");
    cm->mounts.replace(mounts);
    for (ContentType type : {ContentType::OGG, ContentType::MP3}) {
        Channel& live = playingChannel("Live", type);
        // With the URL cleared, a metadata block holds the title and an empty StreamUrl, which is
        // the text the callback below looks for.
        live.updateInfo([](ChannelInfo& i) {
            i.track.title.set("Old");
            i.url.clear();
        });
        if (type == ContentType::OGG) {
            live.headerPacket.set("H1", 2);
            live.headerPacket.pos = live.packets.writePacket(ChanPacket(ChanPacket::typeHead, "H1", 2));
        }
        storeSync(live, 1);
        storeData(live, "aaaa");

        ChannelInfo info;
        info.name.set("Backup");
        info.contentType = type;
        info.track.title.set("New");
        info.id.fromText("FEDCBA9876543210FEDCBA9876543210");
        Channel* backup = cm->newChannel(info, "/backup");
        ASSERT_NE(backup, nullptr);
        backup->role = ChannelRole::BROADCAST;
        backup->setStatus(ChannelStatus::BROADCAST);
        backup->syncNumber = 1;
        if (type == ContentType::OGG) {
            backup->headerPacket.set("H2", 2);
            backup->headerPacket.pos = backup->packets.writePacket(ChanPacket(ChanPacket::typeHead, "H2", 2));
        }
        storeSync(*backup, 1);
        storeData(*backup, "bbbb");

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer, type == ContentType::MP3 ? "Icy-MetaData: 1\r\n\r\n" : "\r\n");
        bool reset = false;
        // Once the live channel's last bytes (and its title) are out.
        const char* last = type == ContentType::MP3 ? "Old';StreamUrl='';" : "aaaa";
        // The metadata player must have the old title before its channel ends, so the callback
        // waits for the text of the block and not just for the audio bytes. The flag makes sure
        // the channel is reset once.
        sock->afterWrite = [&](MemorySocket&) {
            if (!reset && sock->output.find(last) != std::string::npos) {
                reset = true;
                live.reset();
            }
        };
        if (type == ContentType::OGG) {
            session(s, live).sendRaw();
            EXPECT_EQ(sock->output, "H1aaaaH2bbbb");
        } else {
            // Reading the request headers is what marks this session as wanting metadata. The
            // answer is then cleared from the output so that only the stream is compared, and
            // sendMeta() continues in the same session.
            session(s, live).writeHeaders(true);
            sock->output.clear();
            session(s, live).sendMeta(4);
            // With an interval of 4, each channel's data fills exactly one interval. The block
            // after "bbbb" carries the new title, and no audio byte is lost or added between the
            // blocks at the move.
            EXPECT_EQ(sock->output, "aaaa" + metaBlock("Old") + "bbbb" + metaBlock("New"));
        }
        s.reset(true);
        backup->reset();
    }
}

// The stream ends on a failed write and takes back only the one listener it added itself.
TEST_F(Delivery, VanishedPlayerEndsOnlyItsOwnStream)
{
    Channel& ch = playingChannel();
    ch.listeners = 2;  // two other players
    storeSync(ch, 1);
    storeData(ch, std::string(100, 'a'));
    storeSync(ch, 2);
    storeData(ch, std::string(100, 'b'));

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    // The first 100 bytes fit under the limit. The second packet would bring the total to 200, so
    // its write fails and none of it appears in the output.
    sock->writeLimit = 150;
    session(s, ch).sendRaw();
    EXPECT_EQ(sock->output, std::string(100, 'a'));
    // The player going away is how streams end: a debug line, not an error.
    EXPECT_TRUE(bed.loggedWithOrigin("Stream channel: Closed on write", LogType::Debug));
    EXPECT_FALSE(bed.loggedWithOrigin("Stream channel: Closed on write"));
    EXPECT_EQ(ch.listeners.load(), 2);
}

// ---- Preview rules --------------------------------------------------------------------------

TEST_F(Delivery, PreviewTimeCutsOffPublicPlayersOnly)
{
    allowPublicPlayers();
    struct Case {
        const char* what;
        HostAddr client;
        // The agent decides whether the client is another node. It is written in lower case here
        // and with a capital in other tests, so the comparison must ignore case.
        const char* agent;
        int32_t maxPreviewTime;
        bool cut;
    } cases[] = {
        {"public player", publicPlayer, "VLC/3.0", 300, true},
        {"no preview limit", publicPlayer, "VLC/3.0", 0, false},
        {"another node", publicPlayer, "velmoray/0.119D", 300, false},
        {"private player", localPlayer, "VLC/3.0", 300, false},
    };
    for (const Case& c : cases) {
        bed.manager.maxPreviewTime = c.maxPreviewTime;
        Channel& ch = playingChannel();
        storeSync(ch, 1);
        storeData(ch, "a");
        storeSync(ch, 2);
        storeData(ch, "b");

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, c.client);
        // sendRaw() is called without writeHeaders(), so no request is read and the agent is put
        // into the slot directly.
        copyText(s.agent, c.agent);
        bool moved = false;
        sock->afterWrite = [&](MemorySocket&) {
            // Moves the clock once, after "a" is out, to one second past the limit of 300. A
            // client under the limit is cut before "b"; the others go on, as the data is still
            // waiting in the ring.
            if (!moved) bed.fake().advance(301);
            moved = true;
        };
        int before = countErrors("Stream channel: Preview time limit reached");
        session(s, ch).sendRaw();
        EXPECT_EQ(sock->output, c.cut ? "a" : "ab") << c.what;
        EXPECT_EQ(countErrors("Stream channel: Preview time limit reached"), before + (c.cut ? 1 : 0)) << c.what;
        s.reset(true);
        ch.reset();
    }
}

// Goes through the rules one after another on the same slot, so the order matters: each step
// builds on the host cache, the agent and the clock that the steps before it left.
TEST_F(Delivery, PreviewAdmission)
{
    allowPublicPlayers();
    bed.manager.maxPreviewWait = 300;
    Servent& s = bed.table.slot(0);
    connect(s, publicPlayer);

    EXPECT_TRUE(previewAllowed(s));
    // A relay's visit does not count, a player's start does, for maxPreviewWait seconds.
    bed.state.hostCache.rememberHost(HostAddr(publicPlayer.ip, 0), hostChannel, 0, UniqueId());
    EXPECT_TRUE(previewAllowed(s));
    bed.state.hostCache.rememberHost(HostAddr(publicPlayer.ip, 0), hostStream, 0, UniqueId());
    EXPECT_FALSE(previewAllowed(s));
    // Another node is not held to the waiting time. The agent is emptied again below, so that the
    // same address is judged as a player once more.
    copyText(s.agent, "Velmoray/0.119D");
    EXPECT_TRUE(previewAllowed(s));
    s.agent[0] = 0;
    // The wait includes its last second: exactly 300 seconds after the visit the player is still
    // refused, and one second later it is let in.
    bed.fake().advance(300);
    EXPECT_FALSE(previewAllowed(s));
    bed.fake().advance(1);
    EXPECT_TRUE(previewAllowed(s));

    // Without a direct filter nobody streams, except to this node's own
    // address, which then plays on past the preview time as well.
    bed.manager.filters.setDefaultFilters();
    EXPECT_FALSE(previewAllowed(s));
    // The start time is now, so no preview time has been used up and the refusal comes from the
    // filters alone.
    EXPECT_FALSE(session(s).checkPreview(bed.fake().getTime()));
    bed.state.ownIP = publicPlayer.ip;
    bed.manager.maxPreviewTime = 300;
    EXPECT_TRUE(previewAllowed(s));
    const uint32_t started = bed.fake().getTime();
    EXPECT_TRUE(session(s).checkPreview(started));
    // One second beyond the preview time set above. A public address would be cut off here, as in
    // PreviewTimeCutsOffPublicPlayersOnly, but the node's own is not.
    bed.fake().advance(301);
    EXPECT_TRUE(session(s).checkPreview(started));

    Servent& local = bed.table.slot(1);
    connect(local, localPlayer);
    // A recent visit would make a public player wait; the private one is let in despite it.
    bed.state.hostCache.rememberHost(HostAddr(loopbackIp, 0), hostStream, 0, UniqueId());
    EXPECT_TRUE(previewAllowed(local));
    EXPECT_TRUE(session(local).checkPreview(0));
}

// ---- The stream with ICY metadata -------------------------------------------------------------

TEST_F(Delivery, MetaStreamInsertsABlockAfterEveryInterval)
{
    Channel& ch = playingChannel();
    // An empty URL keeps the blocks to the form that metaBlock() builds.
    ch.info.url.clear();
    ch.info.track.title.set("Hello");
    storeSync(ch, 1);
    storeData(ch, "abcdefghij");
    storeSync(ch, 2);
    storeData(ch, "klmnopqrstuvwxyz");
    // There is no new SYNC before it, so it must be missing from the output and must not shift the
    // place of the metadata blocks.
    storeData(ch, "held back");

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    sock->afterWrite = [&](MemorySocket& m) {
        // 66 bytes are the first interval (8), the block with "Hello" (49), the second interval
        // (8) and its one-byte empty block. The title therefore changes only after the "nothing
        // new" block is out, and the new title shows up after the third interval. The escaped text
        // is stored as "Next one".
        if (m.output.size() >= 66) ch.info.track.title.set("Next%20one", StringKind::Url);
    };
    session(s, ch).sendMeta(8);
    // The bytes after the last block go out as they come, not when the next interval is full.
    std::string expected = "abcdefgh" + metaBlock("Hello") + "ijklmnop" + std::string(1, '\0') + "qrstuvwx" +
                           metaBlock("Next one") + "yz";
    EXPECT_EQ(sock->output, expected);
    EXPECT_TRUE(bed.logged("Starting Raw Meta stream: Jazz FM (metaint: 8)"));
    EXPECT_TRUE(bed.logged("StreamTitle: Hello, StreamURL: "));
    EXPECT_EQ(ch.listeners.load(), 0);
}

// An interval must lie between 1 and maxMetaInterval. Outside it the sender logs an error and ends
// before a single byte is written, and the stored "abc" stays unsent.
TEST_F(Delivery, MetaStreamRefusesAnIntervalOutOfRange)
{
    for (int32_t interval : {0, -1, maxMetaInterval + 1}) {
        Channel& ch = playingChannel();
        storeSync(ch, 1);
        storeData(ch, "abc");
        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        int before = countErrors("Stream channel: Bad ICY Meta Interval value");
        session(s, ch).sendMeta(interval);
        EXPECT_EQ(sock->output, "") << interval;
        EXPECT_EQ(countErrors("Stream channel: Bad ICY Meta Interval value"), before + 1) << interval;
        s.reset(true);
        ch.reset();
    }
}

// A block is one length byte and then that many units of 16 bytes. The number of units is the
// text's length divided by 16, plus one, so at least one zero byte follows the text.
TEST(IcyMetadata, BlockSizesFollowTheText)
{
    // Used for all three calls, each of which writes the block from its start.
    uint8_t block[IcyMetadata::blockCapacity];
    // 33 bytes of text: three units, the text and 15 zero bytes.
    ASSERT_EQ(IcyMetadata::formatBlock("Hello", "", block), 49u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 49), metaBlock("Hello"));
    EXPECT_EQ(block[0], 3);
    // 32 bytes: a whole unit of zeros still follows.
    EXPECT_EQ(IcyMetadata::formatBlock("Four", "", block), 49u);
    // Without a title and a URL, the field names and quotes still make 28 bytes, which take two
    // units: 1 + 32 = 33.
    EXPECT_EQ(IcyMetadata::formatBlock("", "", block), 33u);
}

TEST(IcyMetadata, ChangesOnlyAreSentAndTextIsMadeMetadataSafe)
{
    FakeServices fake;
    ChannelInfo info;
    // The escape stands for a semicolon, which ends a field in this format. It must come out as a
    // colon, or a player could read the title as ending there.
    info.track.title.set("A%3BB", StringKind::Url);
    info.url.set("http://x/");
    IcyMetadata meta;
    meta.start(100);
    uint8_t block[IcyMetadata::blockCapacity];

    // The arguments after the info are the time now and the number of seconds after which a
    // broadcast message and the title change places.
    size_t n = meta.nextBlock(info, 100, 10, block);
    // Skips the length byte. The comparison then stops at the first zero, where the padding
    // begins.
    std::string text(reinterpret_cast<char*>(block) + 1, n - 1);
    EXPECT_EQ(text.substr(0, text.find('\0')), "StreamTitle='A:B';StreamUrl='http://x/';");
    // Nothing has changed, so the block is a single 0 byte. It still has to be sent, because the
    // player expects a length after every interval.
    EXPECT_EQ(meta.nextBlock(info, 101, 10, block), 1u);
    EXPECT_EQ(block[0], 0);
    // A new URL alone is enough for a full block, with the title unchanged.
    info.url.set("http://y/");
    EXPECT_GT(meta.nextBlock(info, 102, 10, block), 1u);
}

TEST(IcyMetadata, BroadcastMessageAndTitleTakeTurns)
{
    FakeServices fake;
    ChannelInfo info;
    info.comment.set("News");
    info.track.title.set("Song");
    // Returns the text between the first two quotes, which is the title field, or "(same)" when
    // the block is a lone length byte.
    auto titleAt = [](IcyMetadata& meta, const ChannelInfo& i, uint32_t now, int32_t interval) {
        uint8_t block[IcyMetadata::blockCapacity];
        size_t n = meta.nextBlock(i, now, interval, block);
        if (n == 1) return std::string("(same)");
        std::string text(reinterpret_cast<char*>(block) + 1, n - 1);
        size_t from = text.find('\'') + 1;
        return text.substr(from, text.find('\'', from) - from);
    };

    IcyMetadata meta;
    meta.start(1000);
    // The message goes first. Ten seconds after the start, at 1010, the title takes over, and at
    // 1021, eleven seconds later, the message returns. The calls at 1009 and 1015 lie within a
    // turn and get the empty block.
    EXPECT_EQ(titleAt(meta, info, 1000, 10), "News");
    EXPECT_EQ(titleAt(meta, info, 1009, 10), "(same)");
    EXPECT_EQ(titleAt(meta, info, 1010, 10), "Song");
    EXPECT_EQ(titleAt(meta, info, 1015, 10), "(same)");
    EXPECT_EQ(titleAt(meta, info, 1021, 10), "News");

    // Never alternating: the message stays; without a message: the title.
    IcyMetadata steady;
    // An interval of 0 turns the alternation off. The message then stays as long as it is set,
    // even after 4000 seconds, and the title follows once it is cleared.
    steady.start(1000);
    EXPECT_EQ(titleAt(steady, info, 1000, 0), "News");
    EXPECT_EQ(titleAt(steady, info, 5000, 0), "(same)");
    info.comment.clear();
    EXPECT_EQ(titleAt(steady, info, 5001, 0), "Song");
}

// ---- The relay stream ------------------------------------------------------------------------

TEST_F(Delivery, RelayStreamOpensWithMagicHeadAndMetaThenForwardsEveryPacket)
{
    // Unlike the raw sender, a relay stream drops nothing: the four stored packets come in their
    // order, after an opening HEAD and META that the sender makes from the channel's header and
    // info blocks, which gives six.
    Channel& ch = playingChannel();
    const char info[] = "<channel name=\"Jazz FM\"/>";
    ch.infoPacket.set(info, uint32_t(std::strlen(info)));
    storeSync(ch, 1);
    storeData(ch, "x");
    store(ch, ChanPacket::typeMeta, "m");
    storeData(ch, "y");  // no SYNC before it: a relay still gets it

    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer);
    int32_t relaysWhileSending = -1;
    // A relaying node is counted in relays and not in listeners.
    sock->afterWrite = [&](MemorySocket&) { relaysWhileSending = ch.relays; };
    session(s, ch).sendRelay();

    std::string magic;
    std::vector<WirePacket> got = parseRelayStream(sock->output, magic);
    EXPECT_EQ(magic, "VMRY");
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].type, ChanPacket::typeHead);
    // The channel has no header block, and the opening HEAD packet is sent all the same, with no
    // data in it.
    EXPECT_EQ(got[0].data, "");
    EXPECT_EQ(got[1].type, ChanPacket::typeMeta);
    EXPECT_EQ(got[1].data, info);
    EXPECT_EQ(got[2].type, ChanPacket::typeSync);
    EXPECT_EQ(got[2].data, syncBytes(1));
    EXPECT_EQ(got[3].data, "x");
    EXPECT_EQ(got[4].type, ChanPacket::typeMeta);
    EXPECT_EQ(got[5].data, "y");
    EXPECT_EQ(relaysWhileSending, 1);
    EXPECT_EQ(ch.relays.load(), 0);
    EXPECT_TRUE(bed.logged("Starting Velmoray stream: Jazz FM"));
    EXPECT_TRUE(bed.loggedWithOrigin("Stream channel: Timeout"));
}

// A relay's ring still holds what its previous upstream sent (a minute and
// more old after a failover); whoever joins after the new upstream came gets
// that upstream's packets only: players, and nodes relaying from here.
TEST_F(Delivery, JoinersNeverGetAnEarlierUpstreamsPackets)
{
    // The same ring is sent by each of the three senders, which must agree on the earliest packet
    // a newcomer may get.
    for (const char* sender : {"raw", "meta", "relay"}) {
        SCOPED_TRACE(sender);
        Channel& ch = playingChannel();
        ch.setStatus(ChannelStatus::RECEIVE);
        storeSync(ch, 1);
        storeData(ch, "old1");
        storeSync(ch, 2);
        storeData(ch, "old2");
        // This is the number the next packet will receive, so "old1" and "old2" lie before it
        // although the ring still holds them. Setting it after the new packets were stored would
        // shut those out too.
        ch.freshFrom = ch.packets.nextNumber();  // the new upstream starts here
        storeSync(ch, 3);
        storeData(ch, "new3");
        storeSync(ch, 4);
        storeData(ch, "new4");

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        std::string sent;
        if (std::string(sender) == "raw") {
            session(s, ch).sendRaw();
            sent = sock->output;
        } else if (std::string(sender) == "meta") {
            session(s, ch).sendMeta(4);  // a block every 4 bytes, each a title first, then empty
            // Takes the metadata out again: four bytes of audio, then a block of 1 + 16 times its
            // length byte. A length byte of 3 skips 49 bytes and a 0 skips just itself. The cast
            // keeps a length above 127 from turning negative, and the inner check covers output
            // that ends without a block.
            for (size_t i = 0; i < sock->output.size();) {
                sent += sock->output.substr(i, 4);
                i += 4;
                if (i < sock->output.size()) i += 1 + 16 * size_t(uint8_t(sock->output[i]));
            }
        } else {
            session(s, ch).sendRelay();
            std::string magic;
            for (const WirePacket& p : parseRelayStream(sock->output, magic))
                if (p.type == ChanPacket::typeData) sent += p.data;
        }
        EXPECT_EQ(sent, "new3new4");
        s.reset(true);
        ch.reset();
    }
}

TEST_F(Delivery, RelayStreamKeepsAChannelWithListenersConnected)
{
    // The flag is set for the duration of a relay stream only under mode 2 and with a listener
    // present. "during" is what the flag shows in the middle of the stream, "after" what it shows
    // once the stream has ended.
    struct Case {
        int32_t autoRelayKeep;
        int32_t listeners;
        bool during;
        bool after;
    } cases[] = {
        {2, 1, true, true},    // a listener remains: still kept
        {2, 0, false, false},  // neither left: cleared
        {1, 1, false, false},  // other modes leave the flag alone
    };
    for (const Case& c : cases) {
        bed.manager.autoRelayKeep = c.autoRelayKeep;
        Channel& ch = playingChannel();
        ch.listeners = c.listeners;
        ch.stayConnected = false;
        storeSync(ch, 1);

        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer);
        bool during = false;
        sock->afterWrite = [&](MemorySocket&) { during = ch.stayConnected; };
        session(s, ch).sendRelay();
        EXPECT_EQ(during, c.during) << c.autoRelayKeep << "/" << c.listeners;
        EXPECT_EQ(ch.stayConnected.load(), c.after) << c.autoRelayKeep << "/" << c.listeners;
        s.reset(true);
        ch.reset();
    }

    // Set earlier and with nobody left at the end: cleared under mode 2.
    bed.manager.autoRelayKeep = 2;
    Channel& ch = playingChannel();
    // Here the flag is already on and the channel has no listeners, so the end of the relay stream
    // must turn it off.
    ch.stayConnected = true;
    Servent& s = bed.table.slot(0);
    connect(s, localPlayer);
    session(s, ch).sendRelay();
    EXPECT_FALSE(ch.stayConnected.load());
}

// A node relaying from here learns which nodes the stream passes through:
// this node, then those its own upstream named.
TEST_F(Delivery, ARelayAnswerNamesThisNodeAndItsUpstreamsPath)
{
    // A fixed node identifier, so that the path in the answer can be written down in the test.
    bed.state.nodeId.fromText("00000000111111112222222233333333");
    const std::string self = "00000000111111112222222233333333";
    const std::string a = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", b = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
    struct Case {
        const char* what;
        ChannelRole role;
        // Nodes in the order the upstream named them. The answer must keep that order and put this
        // node in front, also when the list is empty.
        std::vector<std::string> upstream;
        std::string path;
    } cases[] = {
        {"a broadcast", ChannelRole::BROADCAST, {}, self},
        {"a relay", ChannelRole::RELAY, {a, b}, self + " " + a + " " + b},
        {"a relay whose upstream named nothing", ChannelRole::RELAY, {}, self},
    };
    for (const Case& c : cases) {
        Channel& ch = playingChannel();
        ch.role = c.role;
        RelayPath upstream;
        for (const std::string& n : c.upstream) {
            UniqueId id;
            id.fromText(n.c_str());
            upstream.add(id);
        }
        ch.setUpstreamPath(upstream);
        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer, "User-Agent: Velmoray/0.119D\r\n\r\n");
        session(s, ch).writeHeaders(false);
        // The match begins and ends at line breaks, so the path line must hold exactly these
        // identifiers and nothing after them.
        EXPECT_NE(sock->output.find("\r\nx-velmoray-relaypath: " + c.path + "\r\nContent-Type: application/x-velmoray\r\n\r\n"),
                  std::string::npos)
            << c.what << ": " << sock->output;
        // A player is not told.
        s.reset(true);
        // A new connection on the same slot, which also gives it a new session, so nothing from
        // the relay's answer carries over.
        sock = connect(s, localPlayer, "\r\n");
        session(s, ch).writeHeaders(true);
        EXPECT_EQ(sock->output.find("relaypath"), std::string::npos) << c.what;
        s.reset(true);
        ch.reset();
    }
}

// A node relaying from here was told the path as it was when it asked. When
// this relay's upstream changes, that path is wrong (and may now pass through
// the node it was told to): its stream ends, so that it asks again and learns
// the path as it is. A new upstream with the same path changes nothing.
TEST_F(Delivery, ARelayStreamEndsWhenTheUpstreamPathItWasToldChanges)
{
    bed.state.nodeId.fromText("00000000111111112222222233333333");
    // Reads identifiers separated by spaces, the same form in which the path is sent in the
    // header.
    auto pathOf = [](const char* text) {
        RelayPath path;
        path.parse(text);
        return path;
    };
    const RelayPath first = pathOf("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    struct Case {
        const char* what;
        RelayPath next;
        bool ends;
    } cases[] = {
        {"another upstream", pathOf("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), true},
        {"the same path again", first, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Channel& ch = playingChannel();
        ch.role = ChannelRole::RELAY;
        ch.setUpstreamPath(first);
        for (int n = 1; n <= 3; ++n) {
            storeSync(ch, n);
            storeData(ch, "d" + std::to_string(n));
        }
        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer, "User-Agent: Velmoray/0.119D\r\n\r\n");
        // This must come before sendRelay(): the answer names the path, and it is this path that
        // the sender later compares with the channel's current one.
        session(s, ch).writeHeaders(false);
        // The length of the answer, so that parsing can start at the magic and not in the headers.
        const size_t headers = sock->output.size();
        // Once the first DATA packet went out, the relay takes its next upstream.
        bool changed = false;
        sock->afterWrite = [&](MemorySocket& out) {
            if (!changed && out.output.find("d1") != std::string::npos) {
                changed = true;
                // The second case sets an equal path again, so the sender has to compare the paths
                // themselves and must not treat each call as a change.
                ch.setUpstreamPath(c.next);
            }
        };
        const int before = countLogged("Velmoray stream ended: the channel's upstream changed");
        session(s, ch).sendRelay();
        std::string magic;
        std::vector<WirePacket> got = parseRelayStream(sock->output.substr(headers), magic);
        // HEAD, META, then the SYNC and DATA pairs: cut short after the first pair, or all of them.
        EXPECT_EQ(got.size(), c.ends ? 4u : 8u);
        EXPECT_EQ(countLogged("Velmoray stream ended: the channel's upstream changed"), before + (c.ends ? 1 : 0));
        EXPECT_EQ(ch.relays.load(), 0);
        s.reset(true);
        ch.role = ChannelRole::ALLOCATED;
        ch.reset();
    }
}

// ---- Response headers -------------------------------------------------------------------------

TEST_F(Delivery, StreamHeadersForEachKindOfClientAndContent)
{
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    const std::string audiocast = "Server: Velmoray/0.119D\r\nAccept-Ranges: none\r\n"
                                  "x-audiocast-name: Jazz FM\r\nx-audiocast-bitrate: 128\r\n"
                                  "x-audiocast-genre: Jazz\r\nx-audiocast-description: Smooth\r\n"
                                  "x-audiocast-url: http://jazz.example/\r\nx-velmoray-channelid: " +
                                  id + "\r\n";
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    // A player that gets metadata is answered with icy- names and the interval between blocks, in
    // place of the x-audiocast- lines. It needs icy-metaint to know where the blocks lie in the
    // audio.
    const std::string icyHeaders = "Server: Velmoray/0.119D\r\nicy-name:Jazz FM\r\nicy-br:128\r\nicy-genre:Jazz\r\n"
                                   "icy-url:http://jazz.example/\r\nicy-metaint:8192\r\nx-velmoray-channelid: " +
                                   id + "\r\nContent-Type: audio/mpeg\r\n\r\n";
    // A relaying node is told which nodes the stream passes through: this one.
    bed.state.nodeId.fromText("00000000111111112222222233333333");
    const std::string path = "x-velmoray-relaypath: 00000000111111112222222233333333\r\n";
    struct Case {
        ContentType type;
        bool isPlayer;
        std::string request;
        std::string answer;
        // What the session holds after reading the request, which is not the same as sending
        // metadata: a relay that asks for it on an MP3 channel has this set and still gets the
        // packet stream, while a request on an Ogg channel leaves it off.
        bool wantsMetadata;
        // Defaults to false, so the cases that leave it out run with the ICY status line.
        bool icyHttpStatus = false;  // the setting that answers ICY players with an HTTP status line
    } cases[] = {
        {ContentType::MP3, true, "Icy-MetaData: 1\r\n\r\n", "ICY 200 OK\r\n" + icyHeaders, true},
        {ContentType::MP3, true, "Icy-MetaData: 1\r\n\r\n", ok + icyHeaders, true, true},
        // The setting changes only what metadata players are told.
        {ContentType::MP3, true, "\r\n", ok + audiocast + "Content-Type: audio/mpeg\r\n\r\n", false, true},
        {ContentType::MP3, false, "Icy-MetaData: 1\r\n\r\n",
         ok + audiocast + path + "Content-Type: application/x-velmoray\r\n\r\n", true, true},
        {ContentType::MP3, true, "Icy-MetaData: 0\r\n\r\n", ok + audiocast + "Content-Type: audio/mpeg\r\n\r\n",
         false},
        // Only MP3 players get metadata; a relay never does.
        {ContentType::OGG, true, "icy-metadata:1\r\n\r\n", ok + audiocast + "Content-Type: application/x-ogg\r\n\r\n",
         false},
        {ContentType::MP3, false, "Icy-MetaData: 1\r\n\r\n",
         ok + audiocast + path + "Content-Type: application/x-velmoray\r\n\r\n", true},
        {ContentType::MOV, true, "\r\n",
         ok + audiocast + "Connection: close\r\nContent-Length: 10000000\r\nContent-Type: video/quicktime\r\n\r\n",
         false},
        {ContentType::MPG, true, "\r\n", ok + audiocast + "Content-Type: video/mpeg\r\n\r\n", false},
        {ContentType::NSV, true, "\r\n", ok + audiocast + "Content-Type: video/nsv\r\n\r\n", false},
        {ContentType::WMV, true, "\r\n",
         ok + "Server: Rex/9.0.0.2980\r\nPragma: no-cache\r\nPragma: client-id=3587303426\r\n"
              "Content-Type: application/x-mms-framed\r\nPragma: features=\"broadcast,playlist\"\r\n"
              "Cache-Control: no-cache\r\n\r\n",
         false},
        {ContentType::WMA, false, "\r\n", ok + path + "Content-Type: application/x-velmoray\r\n\r\n", false},
        {ContentType::RAW, true, "\r\n", ok + audiocast + "\r\n", false},
        {ContentType::UNKNOWN, true, "\r\n", ok + audiocast + "\r\n", false},
    };
    for (const Case& c : cases) {
        bed.manager.icyHttpStatus = c.icyHttpStatus;
        Channel& ch = playingChannel("Jazz FM", c.type);
        Servent& s = bed.table.slot(0);
        MemorySocket* sock = connect(s, localPlayer, "User-Agent: TestPlayer/1.0\r\n" + c.request);
        session(s, ch).writeHeaders(c.isPlayer);
        EXPECT_EQ(sock->output, c.answer) << getTypeName(c.type) << " " << c.request << " " << c.icyHttpStatus;
        // Returns the session that has just written the headers, since no new connection was made
        // in between.
        EXPECT_EQ(session(s).wantsMetadata, c.wantsMetadata) << getTypeName(c.type) << " " << c.request;
        EXPECT_STREQ(s.agent, "TestPlayer/1.0");
        s.reset(true);
        ch.reset();
    }
    EXPECT_TRUE(bed.logged("Stream: User-Agent: TestPlayer/1.0"));
}

// A channel name can contain line breaks. The CR and the LF each become a space, hence the two
// spaces in the expected line, and the rest stays part of the name instead of becoming a header of
// its own.
TEST_F(Delivery, HeaderValuesNeverBreakALine)
{
    Channel& ch = playingChannel("Evil\r\nSet-Cookie: x=1");
    Servent& s = bed.table.slot(0);
    MemorySocket* sock = connect(s, localPlayer, "\r\n");
    session(s, ch).writeHeaders(true);
    EXPECT_NE(sock->output.find("x-audiocast-name: Evil  Set-Cookie: x=1\r\n"), std::string::npos) << sock->output;
}

// ---- The connection's top level ------------------------------------------------------------------

TEST_F(Delivery, ChannelStreamEndsWithAnErrorBeforeItsSenderRuns)
{
    Servent& s = bed.table.slot(0);
    connect(s, localPlayer);
    s.channelId.fromText("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    // The two flags of run() say whether this is a push reply and whether the client is a player.
    // With no channel to send, run() sets the error status and logs the reason.
    sessionFor(s, bed.channels.channelById(s.channelId)).run(false, true);  // a channel gone by then
    EXPECT_EQ(s.status.load(), Servent::statusError);
    EXPECT_TRUE(bed.loggedWithOrigin("Stream Error: Not found"));

    // A public player refused by the preview wait once its headers are read.
    allowPublicPlayers();
    Channel& ch = playingChannel();
    Servent& p = bed.table.slot(1);
    MemorySocket* sock = connect(p, publicPlayer, "User-Agent: VLC\r\n\r\n");
    // Records a recent stream start for this address, which puts the player inside its waiting
    // time.
    bed.state.hostCache.rememberHost(HostAddr(publicPlayer.ip, 0), hostStream, 0, UniqueId());
    p.channelId = ch.info.id;
    uint32_t served = bed.state.streamsServed;
    session(p, ch).run(false, true);
    EXPECT_EQ(p.status.load(), Servent::statusError);
    EXPECT_TRUE(bed.loggedWithOrigin("Stream Error: Preview disallowed"));
    // The refusal comes after the headers were read and answered, so the client has already got a
    // 200 and then no stream. The attempt still counts as a stream served, as the next check
    // shows.
    EXPECT_EQ(sock->output.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(bed.state.streamsServed.load(), served + 1);
}

TEST_F(Delivery, ChannelStreamRecordsItsClientAndPicksItsSender)
{
    Channel& ch = playingChannel();
    ch.info.url.clear();
    ch.info.track.title.set("Tune");
    storeSync(ch, 1);
    // Exactly one default metadata interval, so the ICY stream is this data followed by one block.
    storeData(ch, std::string(8192, 'a'));

    // An MP3 player asking for metadata gets the ICY stream.
    Servent& player = bed.table.slot(0);
    MemorySocket* sock = connect(player, localPlayer, "Icy-MetaData: 1\r\n\r\n");
    player.channelId = ch.info.id;
    session(player, ch).run(false, true);
    EXPECT_EQ(player.status.load(), Servent::statusClosing);
    // Skips the blank line that ends the headers, leaving the bytes of the stream itself.
    std::string body = sock->output.substr(sock->output.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::string(8192, 'a') + metaBlock("Tune"));
    EXPECT_EQ(player.push.channelIndex.load(), ch.index.load());
    // A player is remembered as a stream client, which is the kind of visit that the preview wait
    // looks for.
    EXPECT_TRUE(bed.state.hostCache.seenHostRecently(loopbackIp, hostStream, 100));

    // With the metadata interval 0 the same player gets the plain stream.
    cm->icyMetaInterval = 0;
    Servent& plain = bed.table.slot(1);
    sock = connect(plain, localPlayer, "Icy-MetaData: 1\r\n\r\n");
    plain.channelId = ch.info.id;
    session(plain, ch).run(false, true);
    EXPECT_EQ(sock->output.substr(sock->output.find("\r\n\r\n") + 4), std::string(8192, 'a'));

    // A push reply greets with GIV, then sends the packet stream.
    Servent& push = bed.table.slot(2);
    // This address is public and no filter lets it play. It is served all the same, because the
    // preview rules apply to players and this is a relaying node.
    sock = connect(push, HostAddr(ipOf(203, 0, 113, 5), 7144), "\r\n");
    push.channelId = ch.info.id;
    push.push.id.fromText("00112233445566778899AABBCCDDEEFF");
    session(push, ch).run(true, false);
    // The greeting names the channel's index, the identifier of the push and the channel's name.
    // The usual HTTP answer must follow it directly.
    std::string greeting = "GIV " + std::to_string(ch.index) + ":00112233445566778899AABBCCDDEEFF/Jazz FM\r\n";
    EXPECT_EQ(sock->output.rfind(greeting + "HTTP/1.0 200 OK\r\n", 0), 0u) << sock->output.substr(0, 80);
    EXPECT_NE(sock->output.find("Content-Type: application/x-velmoray\r\n\r\nVMRY"), std::string::npos);
    // Remembered as a channel client and not as a stream client, so this visit would not make a
    // player from the same address wait.
    EXPECT_TRUE(bed.state.hostCache.seenHostRecently(ipOf(203, 0, 113, 5), hostChannel, 100));
}

// ---- Admission ---------------------------------------------------------------------------------

// Counts as a stream to a public client in the table's limits.
void makeStreamSlot(Servent& s, const HostAddr& client)
{
    // Sets just what the stream limit looks at. A slot made for a private client takes the same
    // values but is left out of the count, which ChannelRequestRefusals relies on.
    s.setSocket(socketFor(client));
    s.type = Servent::typeStream;
    s.status = Servent::statusConnected;
    s.thread.active = true;
}

TEST_F(Delivery, ChannelRequestFindsTheChannelByIdOrName)
{
    Channel& ch = playingChannel();
    Servent& s = bed.table.slot(0);
    connect(s, localPlayer);
    // The identifier is found with or without an extension, in either letter case and with options
    // behind it. Text that is not an identifier is taken as a channel name.
    struct Case {
        const char* text;
    } cases[] = {{"0123456789ABCDEF0123456789ABCDEF.mp3"}, {"0123456789abcdef0123456789abcdef.ogg?ip=0.0.0.0"},
                 {"0123456789ABCDEF0123456789ABCDEF"}, {"Jazz FM"}};
    for (const Case& c : cases) {
        char text[256];
        // The function takes writable text, so each case is copied into a buffer of its own.
        copyText(text, c.text);
        EXPECT_EQ(getChannelForRequest(s, text), &ch) << c.text;
    }
}

TEST_F(Delivery, OnlyTrustedClientsNamePeersInAChannelRequest)
{
    playingChannel();
    allowPublicPlayers();
    bed.manager.password.set("s3cret");
    // A port on which nothing listens. The attempts go nowhere, and only the log line about the
    // added connection is checked.
    const uint16_t closed = freeLoopbackPort();
    // A public client may name a peer only with the right password. The option "proxypass" has the
    // right value but merely ends in "pass", so it must not be taken for the password.
    struct Case {
        HostAddr client;
        const char* options;
        bool connects;
    } cases[] = {
        {publicPlayer, "", false},
        {publicPlayer, "pass=wrong&", false},
        {publicPlayer, "proxypass=s3cret&", false},
        {publicPlayer, "pass=s3cret&", true},
        {localPlayer, "", true},  // private under the default filters
    };
    // Each case names another peer address, so a line logged in an earlier round cannot satisfy a
    // later check.
    uint8_t last = 40;
    for (const Case& c : cases) {
        // Claimed, so the connections it starts take other slots.
        Servent& s = *bed.table.claimSlot();
        connect(s, c.client);
        const std::string peer = "127.0.0." + std::to_string(++last) + ":" + std::to_string(closed);
        std::string text = "0123456789ABCDEF0123456789ABCDEF.mp3?" + std::string(c.options) + "ip=" + peer;
        // The channel is found in every case. A client without the right to name a peer has only
        // that option ignored, and its request goes on.
        EXPECT_NE(getChannelForRequest(s, text.data()), nullptr);
        EXPECT_EQ(bed.logged("Added connection: " + peer), c.connects) << c.options << " from " << c.client.ip;
        s.reset(true);
    }
}

TEST_F(Delivery, AChannelRequestFromOutsideStartsNoRelayInTheSlotsKeptForLocalUse)
{
    allowPublicPlayers();
    // Fills the table up to the slots kept for local use. A further channel can then be started
    // only by a request that may use the reserve.
    for (int32_t i = 0; i < ChannelManager::channelSlots - ChannelManager::localReserve; ++i) {
        ChannelInfo filler;
        filler.name.set("filler");
        filler.id.generate(bed.fake());
        ASSERT_NE(cm->newChannel(filler), nullptr);
    }
    ChannelInfo announced;
    announced.name.set("Far Away FM");
    announced.id.fromText("00112233445566778899AABBCCDDEEFF");
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(ipOf(203, 0, 113, 9), 7144);
    // The channel is not on this node but is known from another host, so a request for it leads to
    // a relay being started if there is room.
    ASSERT_TRUE(cm->hitLists().storeHit(announced, hit));

    auto request = [&](const HostAddr& client) {
        Servent& s = *bed.table.claimSlot();
        connect(s, client);
        char text[64];
        copyText(text, "00112233445566778899AABBCCDDEEFF.mp3");
        // Stays at 200 unless an HTTPException brings another status.
        int32_t status = 200;
        try {
            getChannelForRequest(s, text);
        } catch (const HTTPException& e) {
            status = e.status;
        }
        s.reset(true);
        return status;
    };
    EXPECT_EQ(request(publicPlayer), 404);
    // The refusal must not leave a channel behind, since that would use up a reserved slot.
    EXPECT_EQ(cm->countChannels(), ChannelManager::channelSlots - ChannelManager::localReserve);
    EXPECT_EQ(request(localPlayer), 200);
    EXPECT_EQ(cm->countChannels(), ChannelManager::channelSlots - ChannelManager::localReserve + 1);
}

TEST_F(Delivery, ChannelRequestRefusals)
{
    Channel& ch = playingChannel();
    allowPublicPlayers();
    // Runs one request on slot 0 and turns its outcome into a status, then frees the slot, so no
    // request is counted against the next one.
    auto statusFor = [&](const HostAddr& client, uint32_t allow, const char* path) {
        Servent& s = bed.table.slot(0);
        connect(s, client);
        s.allow = allow;
        char text[256];
        copyText(text, path);
        int32_t status = 200;
        try {
            getChannelForRequest(s, text);
        } catch (const HTTPException& e) {
            status = e.status;
        }
        s.reset(true);
        return status;
    };
    const char* id = "0123456789ABCDEF0123456789ABCDEF.mp3";

    // The mask permits HTML pages only, so the stream is refused even to a local client that no
    // limit would stop.
    EXPECT_EQ(statusFor(localPlayer, NodeSettings::allowHTML, id), 401);
    EXPECT_EQ(statusFor(publicPlayer, 0xFF, id), 200);

    // The bitrate limit: what the streams send now plus the channel's bitrate.
    bed.manager.maxBitrate = 100;
    EXPECT_EQ(statusFor(publicPlayer, 0xFF, id), 503);
    EXPECT_EQ(statusFor(localPlayer, 0xFF, id), 200);
    bed.manager.maxBitrate = 128;
    EXPECT_EQ(statusFor(publicPlayer, 0xFF, id), 200);
    // 0 means no limit. It is put back so that the following checks fail or pass for their own
    // reason.
    bed.manager.maxBitrate = 0;

    // A channel feeding all the relays it may.
    cm->maxStreamsPerChannel = 1;
    // The one relay stream allowed for the channel counts as taken, so the next public client is
    // refused.
    ch.relays = 1;
    EXPECT_EQ(statusFor(publicPlayer, 0xFF, id), 503);
    EXPECT_EQ(statusFor(localPlayer, 0xFF, id), 200);
    cm->maxStreamsPerChannel = 0;

    // The stream limit counts public streams only.
    bed.manager.maxStreams = 1;
    // Slots 5 and 6 are used because the requests themselves run on slot 0. The private stream
    // leaves the single place free, and the public one then takes it.
    makeStreamSlot(bed.table.slot(5), localPlayer);
    EXPECT_EQ(statusFor(publicPlayer, 0xFF, id), 200);
    makeStreamSlot(bed.table.slot(6), HostAddr(ipOf(203, 0, 113, 9), 5000));
    EXPECT_EQ(statusFor(publicPlayer, 0xFF, id), 503);
    EXPECT_EQ(statusFor(localPlayer, 0xFF, id), 200);
    bed.manager.maxStreams = 0;

    // Not here and not found on the network within the search.
    uint32_t start = bed.fake().getTime();
    EXPECT_EQ(statusFor(localPlayer, 0xFF, "FEDCBA9876543210FEDCBA9876543210.mp3"), 404);
    // The fake clock shows that the search was carried through all its turns before the 404 was
    // given.
    EXPECT_GE(bed.fake().getTime() - start, uint32_t(ChannelManager::searchTurns));
}

// Requests that arrive together all see nothing sent yet: the limits count
// the streams admitted, from their admission on, not only what is measured.
TEST_F(Delivery, ABurstOfRequestsNeverPassesTheStreamOrBitrateLimit)
{
    playingChannel();  // 128 kbit/s
    allowPublicPlayers();
    struct Case {
        const char* what;
        int32_t maxBitrate, maxStreams;
        int admitted;  // of six requests at once
    } cases[] = {
        {"bitrate for two", 256, 0, 2},
        {"bitrate for one", 128, 0, 1},
        {"three streams", 0, 3, 3},
        {"no limit", 0, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bed.manager.maxBitrate = c.maxBitrate;
        bed.manager.maxStreams = c.maxStreams;
        // Holds the admissions so that no stream gives its place back during the burst. At 128
        // kbit/s each, a limit of 256 then has room for two.
        std::vector<std::unique_ptr<StreamAdmission>> held;
        int admitted = 0;
        for (int i = 0; i < 6; ++i) {
            Servent& s = bed.table.slot(i);
            connect(s, HostAddr(ipOf(198, 51, 100, uint8_t(10 + i)), 40000));
            char text[64];
            copyText(text, "0123456789ABCDEF0123456789ABCDEF.mp3");
            held.push_back(std::make_unique<StreamAdmission>());
            try {
                // An admitted request takes its place in the StreamAdmission passed here, before a
                // byte is sent. Once the limits are used up, the next call throws 503.
                getChannelForRequest(s, text, held.back().get());
                ++admitted;
            } catch (const HTTPException& e) {
                EXPECT_EQ(e.status, 503);
            }
        }
        EXPECT_EQ(admitted, c.admitted);
        // A stream that ends gives its place back.
        held.clear();
        EXPECT_EQ(bed.table.admittedStreams.load(), 0);
        EXPECT_EQ(bed.table.admittedKbits.load(), 0);
        for (int i = 0; i < 6; ++i) bed.table.slot(i).reset(true);
    }
    bed.manager.maxBitrate = 0;
    bed.manager.maxStreams = 0;
}

// ---- Playlists ---------------------------------------------------------------------------------

TEST_F(Delivery, PlaylistsPointAtTheAddressTheClientReaches)
{
    bed.state.ownIP = ipOf(203, 0, 113, 1);
    bed.manager.serverPort = 7200;
    Channel& ch = playingChannel();
    const std::string head = "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: ";
    const std::string tail = "\r\nContent-Disposition: inline\r\nCache-Control: private\r\nConnection: close\r\n\r\n";

    Servent& lan = bed.table.slot(0);
    MemorySocket* sock = connect(lan, HostAddr(ipOf(192, 168, 0, 10), 5000), "Host: x\r\nAccept: */*\r\n\r\n");
    // The node's end of this connection. A client on the local network reached the node there, so
    // the playlist must name this address and not the public one set above.
    sock->local = HostAddr(ipOf(192, 168, 0, 2), 7200);
    sendPlaylist(lan, &ch.info, 1, false);
    EXPECT_EQ(sock->output, head + "audio/x-mpegurl" + tail +
                                "http://192.168.0.2:7200/stream/0123456789ABCDEF0123456789ABCDEF.mp3\r\n");
    // The request's headers were read to the end, although nothing in them changes the answer.
    EXPECT_EQ(sock->readPos, sock->input.size());

    Servent& outside = bed.table.slot(1);
    sock = connect(outside, publicPlayer, "");
    // Two channels that differ only in type. With the WMV one first, the answer is an ASX list
    // with an entry for each channel in the order given, while the MP3 channel above got a plain
    // list of addresses.
    ChannelInfo video = ch.info;
    video.contentType = ContentType::WMV;
    ChannelInfo both[2] = {video, ch.info};
    sendPlaylist(outside, both, 2, true);
    EXPECT_EQ(sock->output, head + "video/x-ms-asf" + tail +
                                "<ASX Version=\"3.0\">\r\n"
                                "<ENTRY>\r\n<REF href = \"http://203.0.113.1:7200/stream/"
                                "0123456789ABCDEF0123456789ABCDEF.wmv\" />\r\n</ENTRY>\r\n"
                                "<ENTRY>\r\n<REF href = \"http://203.0.113.1:7200/stream/"
                                "0123456789ABCDEF0123456789ABCDEF.mp3\" />\r\n</ENTRY>\r\n"
                                "</ASX>\r\n");

    // An empty list has no first channel to take the format from, so the call throws instead of
    // answering.
    EXPECT_THROW(sendPlaylist(outside, both, 0, true), StreamException);
}

// ---- Whole requests through an incoming slot ----------------------------------------------------

class ChannelRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a free port of its own, and a 0 would mean that none was found.
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        listener.bind(HostAddr(0, port));
        ChannelInfo info;
        info.name.set("Jazz FM");
        info.contentType = ContentType::MP3;
        info.id.fromText("0123456789ABCDEF0123456789ABCDEF");
        ch = cm->newChannel(info);
        ch->setStatus(ChannelStatus::BROADCAST);
        // Matches the last SYNC stored below, so the channel is ready and a player is not made to
        // wait.
        ch->syncNumber = 2;
        // The string from syncBytes() is a temporary that lives until the end of the whole
        // statement, so the pointer is valid while the packet is built and written.
        ch->packets.writePacket(ChanPacket(ChanPacket::typeSync, syncBytes(1).data(), 4));
        ch->packets.writePacket(ChanPacket(ChanPacket::typeData, "audio-1", 7));
        ch->packets.writePacket(ChanPacket(ChanPacket::typeSync, syncBytes(2).data(), 4));
        ch->packets.writePacket(ChanPacket(ChanPacket::typeData, "audio-2", 7));
    }

    void TearDown() override
    {
        // The slots are stopped first, because one of them may still be sending from the channel.
        bed.stopAllSlots();
        ch->reset();
    }

    std::string exchange(const std::string& request, uint32_t allowMask = 0xFF)
    {
        // Connects before accept() is called, as both ends are handled by this one thread: the
        // connection is then already waiting at the listener.
        int fd = connectLoopback(port);
        if (fd < 0) return "(no connection)";
        Servent* slot = bed.table.claimSlot();
        slot->acceptIncoming(listener.accept(), allowMask);
        sendText(fd, request);
        // Returns only when the node closes the connection, which for a stream is after the ring
        // has run dry. The answer therefore holds the headers and the whole stream.
        std::string answer = readUntilClosed(fd);
        ::close(fd);
        // The connection closes a little before the slot is free again. Waiting for that settles
        // the listener and relay counts that tests check next, and leaves the slot ready for
        // another request.
        EXPECT_TRUE(waitUntil([&] { return slot->type == Servent::typeNone; })) << request;
        return answer;
    }

    static std::string body(const std::string& answer)
    {
        // Only the first blank line separates headers from content, so a later one in the stream
        // does no harm. A missing one gives a text that no stream could match.
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "(no headers)" : answer.substr(end + 4);
    }

    ServentTestBed bed;
    ChannelManager* cm = &bed.channels;
    Channel* ch = nullptr;
    uint16_t port = 0;
    // Closed before the bed is destroyed, since members go in reverse order.
    TcpSocket listener;
};

TEST_F(ChannelRequest, PlayerGetsThePlainStream)
{
    std::string answer = exchange("GET /stream/0123456789ABCDEF0123456789ABCDEF.ogg HTTP/1.0\r\n"
                                  "User-Agent: TestPlayer\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: audio/mpeg\r\n"), std::string::npos);  // the channel's type, not the extension
    EXPECT_EQ(body(answer), "audio-1audio-2");
    EXPECT_TRUE(bed.logged("Channel client: OK"));
    EXPECT_TRUE(bed.logged("Stream: User-Agent: TestPlayer"));
    // A player's request leaves the prefetch value set on the channel, and it stays there after
    // the stream has ended.
    EXPECT_EQ(ch->prefetch.load(), requestPrefetch);
    EXPECT_EQ(bed.state.streamsServed.load(), 1u);
    EXPECT_EQ(ch->listeners.load(), 0);
}

TEST_F(ChannelRequest, RelayingNodeGetsThePacketStream)
{
    std::string answer = exchange("GET /channel/0123456789ABCDEF0123456789ABCDEF HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.find("Content-Type: application/x-velmoray\r\n\r\nVMRY"), std::string::npos) << answer;
    // The data is wrapped in packets, so the test looks for the payload inside the body and does
    // not compare the whole.
    EXPECT_NE(body(answer).find("audio-2"), std::string::npos);
    EXPECT_EQ(ch->relays.load(), 0);
}

TEST_F(ChannelRequest, PlaylistLeadsToTheStream)
{
    // The address in the playlist is built from this setting. It must be the port this test
    // listens on, so that the link can be followed below.
    bed.manager.serverPort = port;
    std::string answer = exchange("GET /pls/0123456789ABCDEF0123456789ABCDEF.pls HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_NE(answer.find("Content-Type: audio/x-mpegurl\r\n"), std::string::npos) << answer;
    std::string url = body(answer);
    std::string prefix = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // Cuts the address down to the path, from behind the host and port up to the line break, and
    // then requests that path as a player would.
    std::string path = url.substr(prefix.size(), url.find("\r\n") - prefix.size());
    EXPECT_EQ(path, "/stream/0123456789ABCDEF0123456789ABCDEF.mp3");
    EXPECT_EQ(body(exchange("GET " + path + " HTTP/1.0\r\n\r\n")), "audio-1audio-2");
}

TEST_F(ChannelRequest, RefusedRequestsGetTheirStatus)
{
    const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Velmoray\"\r\n\r\n";
    const std::string unavailable = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
    // The mask is checked for each of the three ways to ask for a channel, and the answer must be
    // the bare 401 with nothing after its headers.
    for (const char* path : {"/stream/", "/channel/", "/pls/"}) {
        std::string request = std::string("GET ") + path + "0123456789ABCDEF0123456789ABCDEF.mp3 HTTP/1.0\r\n\r\n";
        EXPECT_EQ(exchange(request, NodeSettings::allowHTML), unauthorized) << path;
    }
    // No direct filter covers the player: refused, unless it is on this node's
    // own address, which plays as its own.
    setFilterSlot(bed.manager.filters, 1, 0x7F000001u, AddressFilter::flagPrivate | AddressFilter::flagNetwork);
    const std::string request = "GET /stream/0123456789ABCDEF0123456789ABCDEF.mp3 HTTP/1.0\r\n\r\n";
    std::string ownAddress = exchange(request);
    EXPECT_EQ(ownAddress.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(body(ownAddress), "audio-1audio-2");
    EXPECT_FALSE(bed.loggedWithOrigin("Stream channel: Preview time limit reached"));
    // The node's own address is now another one, so the same loopback client no longer plays as
    // its own and the missing direct flag refuses it.
    bed.state.ownIP = ipOf(203, 0, 113, 1);
    EXPECT_EQ(exchange(request), unavailable);
    // A relaying node is no player.
    EXPECT_EQ(body(exchange("GET /channel/0123456789ABCDEF0123456789ABCDEF HTTP/1.0\r\n\r\n")).substr(0, 4), "VMRY");
}

}  // namespace
