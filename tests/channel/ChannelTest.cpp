/*
 * Runs channel operations against a fixture that supplies a fake clock, a fake network and a fake
 * thread starter, so that minutes of waiting cost no real time. The simpler tests call an
 * operation on a channel slot and look at its fields. The thread tests start a channel, which
 * records a thread, then call fake.runLastStarted() and afterwards check the slot, the log and the
 * clock. Whatever steers such a run, such as a query hook, a socket script, a rate factor or an
 * early stop, has to be in place before that call. The scripted sockets stand in for encoders and
 * report through trace structs that outlive them.
 */
#include "channel/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "channel/BroadcastIn.h"
#include "channel/ChannelFinder.h"
#include "channel/ChannelRelay.h"
#include "channel/ChannelFixture.h"
#include "channel/ChannelSource.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "net/TcpSocket.h"

namespace {

// What happened to a ScriptedSocket, kept outside it because the channel frees it.
struct SocketTrace {
    bool closed = false;
    bool freed = false;
    std::function<void()> onCheck;  // runs whenever the channel asks whether the source is still there
};

// An encoder connection that is already gone, or that fails when asked.
class ScriptedSocket : public Socket {
public:
    ScriptedSocket(SocketTrace& t, bool failOnCheck) : trace(t), fail(failOnCheck) {}
    // Writes through the reference to the trace, so the trace must live longer than the socket.
    // This is how a test sees that the channel really destroyed the connection it was given, not
    // merely closed it.
    ~ScriptedSocket() override { trace.freed = true; }

    int32_t read(void*, int32_t) override { return 0; }
    void write(const void*, int32_t) override {}
    void close() override { trace.closed = true; }
    void open(const HostAddr&) override {}
    void bind(const HostAddr&) override {}
    void connect() override {}
    // Decides how the broadcast-in thread ends: false means the encoder has left, an exception
    // means the connection broke. The hook runs before either outcome, so a test can look at
    // shared state while the thread is still at work.
    bool active() override
    {
        if (trace.onCheck) trace.onCheck();
        if (fail) throw StreamException("Connection reset");
        return false;
    }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return 0; }
    HostAddr localAddress() override { return HostAddr(); }

private:
    SocketTrace& trace;
    bool fail;
};

// What a FloodSocket delivered, kept outside it because the channel frees it.
struct FloodTrace {
    uint64_t total = 0;
    uint64_t ownDelayMs = 0;  // fake time the source itself took
};

// An encoder connection that has bytes whenever it is read (bytesPerSecond 0)
// or that delivers them at that pace on the fake clock. It goes away after
// endAfterMs of the fake clock or endAfterBytes read, whichever comes first.
class FloodSocket : public Socket {
public:
    // endAfterMs counts from construction, not from the first read, because the end time is fixed
    // here from the current fake time.
    FloodSocket(FakeServices& clock, FloodTrace& t, int32_t bytesPerSecond, uint64_t endAfterMs,
                uint64_t endAfterBytes)
        : fake(clock), trace(t), rate(bytesPerSecond), endMs(nowMs() + endAfterMs), byteLimit(endAfterBytes)
    {
    }

    // Always fills the whole request and returns n, so the reader never sees a short read or an
    // end of data. The end of the stream shows only through active().
    int32_t read(void* dest, int32_t n) override
    {
        std::memset(dest, 0x55, size_t(n));
        trace.total += uint64_t(n);
        if (rate > 0) {
            // Time the bytes would take at the given pace: 8000 bytes at 16000 per second are 500
            // ms. The division rounds down, so a read of 10 bytes at that pace costs 0 ms.
            // Multiplying in 64 bits keeps n * 1000 from overflowing.
            int32_t ms = int32_t(uint64_t(n) * 1000 / uint64_t(rate));
            trace.ownDelayMs += uint64_t(ms);
            fake.sleep(ms);
        }
        return n;
    }
    void write(const void*, int32_t) override {}
    void open(const HostAddr&) override {}
    void bind(const HostAddr&) override {}
    void connect() override {}
    // Both limits are needed. Without pacing, by the source or by the channel, the fake clock
    // stands still and only the byte limit can end the run; with pacing the time limit normally
    // comes first. The check happens between reads, so the total may pass byteLimit by part of the
    // last read.
    bool active() override { return nowMs() < endMs && trace.total < byteLimit; }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return 0; }
    HostAddr localAddress() override { return HostAddr(); }

    // The fake clock is read in whole seconds, so this value moves in steps of 1000 and a pause
    // shorter than a second may not show in it.
    uint64_t nowMs() { return uint64_t(fake.getTime()) * 1000; }

private:
    // Has to stay declared before endMs: members are initialised in declaration order, and the
    // initialiser of endMs calls nowMs(), which reads the clock through this reference.
    FakeServices& fake;
    FloodTrace& trace;
    int32_t rate;
    uint64_t endMs, byteLimit;
};

using ChannelTest = ChannelFixture;

TEST_F(ChannelTest, StatusMarksThePlayingChannelsOnly)
{
    Channel& ch = addChannel("Jazz");
    // Walks the statuses by number, so it relies on NONE being the lowest and ERROR the highest. A
    // status added after ERROR would not be covered.
    for (int32_t s = int32_t(ChannelStatus::NONE); s <= int32_t(ChannelStatus::ERROR); ++s) {
        auto status = ChannelStatus(s);
        ch.setStatus(status);
        bool playing = status == ChannelStatus::RECEIVE || status == ChannelStatus::BROADCAST;
        EXPECT_EQ(ch.info.playing, playing ? 1 : 0) << getStatusName(status);
        EXPECT_EQ(ch.isPlaying(), playing) << getStatusName(status);
        EXPECT_EQ(ch.getStatus(), status);
    }
}

// Races a writer that swaps two complete descriptions against a reader that copies them. Name,
// genre and bitrate belong together in each description, so a copy taken halfway through an update
// would show up as, say, "Alpha" with a bitrate of 128.
TEST_F(ChannelTest, CopiesNeverMixTwoDescriptions)
{
    Channel& ch = addChannel("Jazz");
    ChannelInfo a, b;
    a.name.set("Alpha");
    a.genre.set("alpha genre");
    a.bitrate = 64;
    b.name.set("Bravo");
    b.genre.set("bravo genre");
    b.bitrate = 128;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even turns write a, odd turns write b, so every write after the first changes all three
        // fields. The done flag works both ways: whichever side finishes its 20000 turns first
        // stops the other.
        for (int i = 0; i < 20000 && !done; ++i) ch.updateInfo([&](ChannelInfo& info) { info = (i % 2) ? b : a; });
        done = true;
    });
    int mixed = 0;
    for (int i = 0; i < 20000 && !done; ++i) {
        ChannelInfo seen = ch.infoCopy();
        bool isA = std::strcmp(seen.name.text(), "Alpha") == 0 && std::strcmp(seen.genre.text(), "alpha genre") == 0 &&
                   seen.bitrate == 64;
        bool isB = std::strcmp(seen.name.text(), "Bravo") == 0 && std::strcmp(seen.genre.text(), "bravo genre") == 0 &&
                   seen.bitrate == 128;
        // The reader may get in before the first update and still see the name given by
        // addChannel, which is not a mixture.
        bool isFirst = std::strcmp(seen.name.text(), "Jazz") == 0;
        mixed += (isA || isB || isFirst) ? 0 : 1;
    }
    done = true;
    // The writer uses the locals and the channel by reference, so it must be joined before they go
    // away, and before the result is judged.
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(ChannelTest, IsFullFollowsMaxStreamsPerChannel)
{
    struct Case {
        int32_t limit;
        int32_t relays;
        bool full;
    } cases[] = {{0, 0, false}, {0, 1000, false}, {2, 0, false}, {2, 1, false}, {2, 2, true}, {2, 3, true}};
    Channel& ch = addChannel("Jazz");
    for (const Case& c : cases) {
        cm->maxStreamsPerChannel = c.limit;
        ch.relays = c.relays;
        EXPECT_EQ(ch.isFull(), c.full) << "limit " << c.limit << ", relays " << c.relays;
    }
}

TEST_F(ChannelTest, ChannelsSomebodyWantsNeverGoIdle)
{
    struct Case {
        const char* what;
        std::function<void(Channel&)> setUp;
    } cases[] = {
        {"stayConnected", [](Channel& ch) { ch.stayConnected = true; }},
        {"a listener", [](Channel& ch) { ch.listeners = 1; }},
        {"a downstream relay", [](Channel& ch) { ch.relays = 1; }},
        {"broadcasting", [](Channel& ch) { ch.setStatus(ChannelStatus::BROADCAST); }},
    };
    for (const Case& c : cases) {
        Channel& ch = addChannel("Relay", ChannelStatus::RECEIVE);
        c.setUp(ch);
        // A small prefetch makes the test sharper: a channel that merely counted down would go
        // idle after 5 packets, long before the 1000 calls are over. It must end at 0, so nothing
        // is left over from it.
        ch.prefetch = 5;
        for (int i = 0; i < 1000; ++i) ASSERT_FALSE(ch.checkIdle()) << c.what << ", packet " << i;
        EXPECT_EQ(ch.prefetch, 0) << c.what;
        // Gives the slot back, so that the next case starts without this one's listeners, relays
        // or status.
        ch.reset();
    }
}

TEST_F(ChannelTest, RelayWithoutListenersReadsItsPrefetchThenGoesIdle)
{
    Channel& ch = addChannel("Relay", ChannelStatus::RECEIVE);
    ch.prefetch = 20;
    // Each call stands for one packet and uses up one unit of prefetch. Calls 1 to 19 leave 19
    // down to 1, each logged, and keep the channel reading. Call 20 reaches 0, which reports idle
    // and logs nothing, hence 19 log lines in total.
    for (int i = 1; i < 20; ++i) ASSERT_FALSE(ch.checkIdle()) << "packet " << i;
    EXPECT_TRUE(ch.checkIdle()) << "the twentieth packet ends the reading loop";
    EXPECT_TRUE(logged("prefetch 19"));
    EXPECT_TRUE(logged("prefetch 1"));
    EXPECT_EQ(countLogged("prefetch "), 19);
    EXPECT_FALSE(logged("prefetch 0"));

    EXPECT_TRUE(ch.checkIdle()) << "with nothing left to prefetch it stays idle";
    EXPECT_EQ(ch.prefetch, 0);
}

TEST_F(ChannelTest, StopThreadAsksTheThreadToFinish)
{
    Channel& ch = addChannel("Jazz", ChannelStatus::RECEIVE);
    ch.thread.active = true;
    // Only requests the end: the active flag drops and the status becomes CLOSE, but the slot
    // stays in use. Freeing it here would pull the channel away from a thread that may still be
    // working with it.
    ch.stopThread();
    EXPECT_FALSE(ch.thread.active);
    EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
    EXPECT_EQ(ch.info.playing, 0);
    EXPECT_TRUE(ch.isInUse()) << "only the thread itself frees the slot";
}

// Gives the fields values other than their empty state first, so a field that reset() forgot would
// be noticed. A new field that must not leak into the next use of a slot belongs in both halves of
// this test.
TEST_F(ChannelTest, ResetLeavesAnEmptyFreeSlot)
{
    Channel& ch = addChannel("Jazz", ChannelStatus::RECEIVE);
    ch.mount.set("/live", StringKind::Plain);
    ch.sourceURL.set("http://example.invalid/", StringKind::Plain);
    ch.relays = 2;
    ch.listeners = 3;
    ch.bumped = true;
    ch.stayConnected = true;
    ch.icyMetaInterval = 8192;
    ch.syncNumber = 44;
    ch.paceReads = true;
    ch.prefetch = 20;
    ch.idleSince = 5;
    ch.pushWaitIndex = 9;
    ch.upstreamHit.host = HostAddr(0x0A000001u, 7144);
    ch.headerPacket.set("OggS", 4);
    ch.refreshInfo();
    ch.setSocket(std::make_unique<TcpSocket>());
    // The input is a plain pointer to the socket that sock owns. Both must be null after the
    // reset, since an input left behind would point at a destroyed socket.
    ch.setInput(ch.sock.get());

    ch.reset();
    EXPECT_EQ(ch.getRole(), ChannelRole::FREE);
    EXPECT_EQ(ch.getStatus(), ChannelStatus::NONE);
    EXPECT_EQ(ch.index, 0);
    EXPECT_TRUE(ch.mount.isEmpty());
    EXPECT_TRUE(ch.sourceURL.isEmpty());
    EXPECT_TRUE(ch.info.name.isEmpty());
    EXPECT_FALSE(ch.info.id.isNonZero());
    EXPECT_EQ(ch.relays + ch.listeners + ch.icyMetaInterval + ch.syncNumber + ch.prefetch, 0);
    EXPECT_FALSE(ch.bumped || ch.stayConnected || ch.paceReads);
    EXPECT_EQ(ch.idleSince, 0u);
    EXPECT_EQ(ch.pushWaitIndex, 0u);
    EXPECT_TRUE(ch.upstreamHit.isEmpty());
    EXPECT_EQ(ch.headerPacket.len + ch.infoPacket.len, 0u);
    EXPECT_EQ(ch.packets.nextNumber(), 0u);
    EXPECT_EQ(ch.sourceType, SourceType::NONE);
    EXPECT_EQ(ch.input, nullptr);
    EXPECT_EQ(ch.sock, nullptr);
}

TEST_F(ChannelTest, RefreshInfoPublishesTheDescriptionAsMeta)
{
    Channel& ch = addChannel("Jazz & Blues", ChannelStatus::BROADCAST);
    ch.info.track.title.set("Take Five", StringKind::Plain);
    // The number the next packet will get. It is used below to fetch exactly the packet that
    // refreshInfo() adds, and to show that it adds one and no more.
    uint32_t before = ch.packets.nextNumber();

    ch.refreshInfo();

    std::string doc(reinterpret_cast<const char*>(ch.infoPacket.data), ch.infoPacket.len);
    EXPECT_EQ(doc.rfind("<?xml", 0), 0u) << doc;
    EXPECT_NE(doc.find("<channel name=\"Jazz"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<track "), std::string::npos) << doc;
    // The name holds an ampersand followed by a space. Once escaped, the ampersand is followed by
    // the letters of its entity, so this pair of characters can no longer occur in the document.
    EXPECT_EQ(doc.find("& "), std::string::npos) << "texts are escaped";

    ASSERT_EQ(ch.packets.nextNumber(), before + 1);
    ChanPacket meta;
    ch.packets.receivePacket(before, meta);
    EXPECT_EQ(meta.type, ChanPacket::typeMeta);
    ASSERT_EQ(meta.len, ch.infoPacket.len);
    EXPECT_EQ(std::memcmp(meta.data, ch.infoPacket.data, meta.len), 0);
}

// Checks what each start operation writes into the slot and which thread function it picks. The
// threads are recorded but not run here, so the values seen are those a thread would find on
// entry.
TEST_F(ChannelTest, StartOperationsSetUpTheSlotAndItsThread)
{
    Channel& relay = addChannel("Relay");
    ASSERT_TRUE(relay.startRelaying());
    EXPECT_EQ(relay.getRole(), ChannelRole::RELAY);
    EXPECT_EQ(relay.sourceType, SourceType::VELMORAY);
    EXPECT_EQ(relay.info.sourceProtocol, SourceProtocol::VELMORAY);
    EXPECT_EQ(relay.input, nullptr);
    EXPECT_EQ(relay.thread.func, &ChannelRelay::threadMain);
    EXPECT_EQ(relay.thread.data, &relay);
    EXPECT_TRUE(relay.thread.active);

    // Moves the clock on, so that the start time checked below has to come from this start and not
    // from when the test began.
    fake.advance(100);
    Channel& fetched = addChannel("Fetched");
    std::string longUrl = "http://example.invalid/" + std::string(300, 'a');
    ASSERT_TRUE(fetched.startFromUrl(longUrl.c_str()));
    EXPECT_EQ(fetched.getRole(), ChannelRole::BROADCAST);
    EXPECT_EQ(fetched.sourceType, SourceType::URL);
    // The URL has 23 + 300 = 323 characters, and the field keeps the first 255. The overlong URL
    // is cut, and the start still succeeds.
    EXPECT_EQ(std::string(fetched.sourceURL.text()), longUrl.substr(0, 255));
    EXPECT_TRUE(fetched.stayConnected);
    EXPECT_EQ(fetched.info.playStartTime, fake.getTime());
    EXPECT_EQ(fetched.thread.func, &ChannelSource::threadMain);

    Channel& encoded = addChannel("Encoder");
    auto connection = std::make_unique<TcpSocket>();
    // Keeps the address, because the move below empties the unique_ptr. It then proves that the
    // channel holds this very socket as owner and also reads from it.
    Socket* raw = connection.get();
    ASSERT_TRUE(encoded.startFromEncoder(std::move(connection), SourceType::ICECAST));
    EXPECT_EQ(encoded.getRole(), ChannelRole::BROADCAST);
    EXPECT_EQ(encoded.sourceType, SourceType::ICECAST);
    EXPECT_EQ(encoded.sock.get(), raw);
    EXPECT_EQ(encoded.input, raw);
    EXPECT_EQ(raw->timeout, 30000);
    EXPECT_EQ(encoded.info.sourceProtocol, SourceProtocol::HTTP);
    EXPECT_EQ(encoded.thread.func, &BroadcastIn::threadMain);

    Channel& found = addChannel("Found");
    ASSERT_TRUE(found.startFind());
    EXPECT_EQ(found.getRole(), ChannelRole::RELAY);
    EXPECT_EQ(found.thread.func, &ChannelFinder::threadMain);
}

TEST_F(ChannelTest, AThreadThatDoesNotStartLeavesTheSlotFree)
{
    // Makes thread starts fail, the point at which a slot has already been prepared. Each start
    // operation must then undo its own work, including dropping the encoder's socket, as no thread
    // will ever run to clean up.
    fake.refuse = true;
    struct Case {
        const char* what;
        std::function<bool(Channel&)> start;
    } cases[] = {
        {"relay", [](Channel& ch) { return ch.startRelaying(); }},
        {"url", [](Channel& ch) { return ch.startFromUrl("http://example.invalid/"); }},
        {"encoder", [](Channel& ch) { return ch.startFromEncoder(std::make_unique<TcpSocket>(), SourceType::SHOUTCAST); }},
        {"find", [](Channel& ch) { return ch.startFind(); }},
    };
    for (const Case& c : cases) {
        Channel& ch = addChannel(c.what);
        EXPECT_FALSE(c.start(ch)) << c.what;
        EXPECT_EQ(ch.getRole(), ChannelRole::FREE) << c.what;
        EXPECT_EQ(ch.sock, nullptr) << c.what;
        // Also guards the cases against each other: a slot left occupied by an earlier one would
        // still be counted here.
        EXPECT_EQ(cm->countChannels(), 0) << c.what;
    }
}

TEST_F(ChannelTest, PushSocketIsTakenOnceAndEndsTheWait)
{
    Channel& ch = addChannel("Firewalled host");
    ch.pushWaitIndex = 7;
    auto first = std::make_unique<TcpSocket>();
    // storePushSocket() takes the pointer by reference to the base type, so that it can empty it
    // on success and leave it alone on refusal. A unique_ptr to TcpSocket would not bind to that
    // parameter.
    std::unique_ptr<Socket> handed = std::move(first);
    EXPECT_TRUE(ch.storePushSocket(handed));
    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(ch.pushWaitIndex, 0u);
    EXPECT_TRUE(ch.hasPushSocket());

    std::unique_ptr<Socket> second = std::make_unique<TcpSocket>();
    // One socket is already waiting, so a second is refused and not swapped in. Ownership does not
    // move, and the caller remains responsible for the connection.
    EXPECT_FALSE(ch.storePushSocket(second));
    EXPECT_NE(second, nullptr) << "a refused connection stays with the caller";

    EXPECT_NE(ch.takePushSocket(), nullptr);
    EXPECT_FALSE(ch.hasPushSocket());
}

TEST_F(ChannelTest, InputRateReadsTheCurrentInput)
{
    Channel& ch = addChannel("Jazz", ChannelStatus::RECEIVE);
    EXPECT_EQ(ch.inputRate(), 0u);
    BufferStream in;
    in.bytesInPerSec = 16000;
    ch.setInput(&in);
    EXPECT_EQ(ch.inputRate(), 16000u);
    // Drops the pointer to the local stream, which goes away at the end of the test while the
    // channel belongs to the fixture. Without an input the rate is 0, as it was before one was
    // set.
    ch.closeInput();
    EXPECT_EQ(ch.input, nullptr);
    EXPECT_EQ(ch.inputRate(), 0u);
}

// ---- The find thread ----------------------------------------------------------

TEST_F(ChannelTest, FindThreadHandsOverToTheRelayOnceHitsArrive)
{
    Channel* ch = cm->newRelayChannel(describe("Wanted"), true);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(fake.started.size(), 1u);
    ChannelInfo announced = ch->info;
    announced.genre.set("jazz", StringKind::Plain);
    announced.bitrate = 128;
    // The query of turn 60 is answered.
    net.onQuery = [&](size_t count) {
        if (count == 2) addHit(announced);
    };
    uint32_t start = fake.getTime();

    fake.runLastStarted();

    ASSERT_EQ(net.queries.size(), 2u);
    EXPECT_EQ(net.queries[0].time, start);
    EXPECT_EQ(net.queries[1].time, start + 60);
    EXPECT_TRUE(net.queries[0].info.id == ch->info.id);
    EXPECT_EQ(fake.getTime(), start + 60) << "the hit is seen the moment it is stored";

    EXPECT_EQ(ch->getStatus(), ChannelStatus::IDLE);
    EXPECT_EQ(ch->info.bitrate, 128) << "the hit list's description is taken over";
    EXPECT_STREQ(ch->info.genre.text(), "jazz");
    EXPECT_TRUE(ch->stayConnected);
    EXPECT_EQ(ch->getRole(), ChannelRole::RELAY);
    // Running the find thread took its own entry off this list, so the one entry left is the relay
    // thread started by the handover.
    ASSERT_EQ(fake.started.size(), 1u) << "the relay thread was started";
    EXPECT_EQ(ch->thread.func, &ChannelRelay::threadMain);
    // The find and relay threads use the same thread object in turn. Had the find thread kept the
    // lock, the relay thread could not take it.
    EXPECT_TRUE(ch->thread.lock.try_lock()) << "the thread lock is left for the relay thread";
    ch->thread.lock.unlock();
}

TEST_F(ChannelTest, FindThreadGivesUpAfterFiveMinutes)
{
    Channel* ch = cm->newRelayChannel(describe("Nowhere"), false);
    ASSERT_NE(ch, nullptr);
    // A hit list without hits is not enough.
    ASSERT_TRUE(cm->hitLists().newHitList(ch->info));
    uint32_t start = fake.getTime();

    fake.runLastStarted();

    ASSERT_EQ(net.queries.size(), 5u);
    // The queries go out at 0, 60, 120, 180 and 240 seconds. The search ends at 300 without a
    // sixth query, and the thread then frees the slot itself.
    for (size_t i = 0; i < net.queries.size(); ++i) EXPECT_EQ(net.queries[i].time, start + 60 * i);
    EXPECT_EQ(fake.getTime(), start + 300);
    EXPECT_EQ(ch->getRole(), ChannelRole::FREE);
    EXPECT_TRUE(fake.started.empty()) << "no relay was started";
    EXPECT_TRUE(ch->thread.lock.try_lock());
    ch->thread.lock.unlock();
}

TEST_F(ChannelTest, StoppedFindThreadEndsWithoutSearching)
{
    Channel* ch = cm->newRelayChannel(describe("Stopped"), false);
    ASSERT_NE(ch, nullptr);
    // Stops the channel before its thread gets to run. The thread must still run once, because it
    // is the one that frees the slot, but it sends no query and spends no time.
    ch->stopThread();
    uint32_t start = fake.getTime();

    fake.runLastStarted();

    EXPECT_TRUE(net.queries.empty());
    EXPECT_EQ(fake.getTime(), start);
    EXPECT_EQ(ch->getRole(), ChannelRole::FREE);
}

// ---- The broadcast-in thread ------------------------------------------------------

TEST_F(ChannelTest, BroadcastInThreadRunsUntilTheEncoderIsGone)
{
    Channel& ch = addChannel("Live");
    addHit(ch.info);
    // A copy, because the channel's own id is cleared when the thread frees the slot, while the
    // hit list is looked up again after that.
    const UniqueId id = ch.info.id;
    SocketTrace trace;
    bool usedWhileReading = false;
    // Samples the hit list from inside the run, when the thread asks whether the encoder is still
    // there. Looking only afterwards could not show that the list was marked as used in the
    // meantime.
    trace.onCheck = [&] {
        cm->hitLists().withHitList(id, [&](const HitList& list) { usedWhileReading = list.used != 0; });
    };
    fake.advance(50);
    ASSERT_TRUE(ch.startFromEncoder(std::make_unique<ScriptedSocket>(trace, false), SourceType::SHOUTCAST));

    fake.runLastStarted();

    EXPECT_TRUE(usedWhileReading);
    EXPECT_TRUE(logged("Channel started: Live"));
    EXPECT_TRUE(logged("Ch.1 ended"));
    EXPECT_TRUE(logged("Ch.1 stopped"));
    EXPECT_TRUE(trace.closed);
    EXPECT_TRUE(trace.freed);
    EXPECT_EQ(ch.getRole(), ChannelRole::FREE);
    // Starts as true, so the test cannot pass just because the callback was not run.
    bool usedAfter = true;
    EXPECT_TRUE(cm->hitLists().withHitList(id, [&](const HitList& list) { usedAfter = list.used != 0; }));
    EXPECT_FALSE(usedAfter);
}

TEST_F(ChannelTest, BroadcastInThreadAbortsOnAStreamError)
{
    Channel& ch = addChannel("Live");
    SocketTrace trace;
    ASSERT_TRUE(ch.startFromEncoder(std::make_unique<ScriptedSocket>(trace, true), SourceType::ICECAST));
    uint32_t start = fake.getTime();

    fake.runLastStarted();

    // The exception from active() must be caught inside the thread and logged with its text. The
    // run counts as aborted, not ended, yet the socket is closed and freed and the slot released
    // as after a normal end.
    EXPECT_TRUE(logged("Ch.1 aborted: Connection reset"));
    EXPECT_FALSE(logged("Ch.1 ended"));
    EXPECT_TRUE(logged("Ch.1 stopped"));
    EXPECT_EQ(fake.getTime(), start + 1) << "a second's pause before closing";
    EXPECT_TRUE(trace.closed);
    EXPECT_TRUE(trace.freed);
    EXPECT_EQ(ch.getRole(), ChannelRole::FREE);
}

// The cap is the declared bitrate in bytes per second times the factor: 128 kbit/s are 16000
// bytes, so factor 8 allows 128000 and factor 2 allows 32000. With a bitrate or factor of 0 there
// is no cap. A source at 96000 stays below 128000 and must not be slowed down.
TEST_F(ChannelTest, BroadcastInHoldsAnEncoderNearAMultipleOfItsDeclaredBitrate)
{
    struct Case {
        const char* what;
        int32_t declaredKbps;
        int32_t factor;
        int32_t sourceRate;  // bytes per second, 0 = as fast as it is read
        bool capped;
    } cases[] = {
        {"far faster than declared", 128, 8, 0, true},
        {"a smaller factor", 128, 2, 0, true},
        {"no declared bitrate", 0, 8, 0, false},
        {"cap switched off", 128, 0, 0, false},
        {"at its declared rate", 128, 8, 16000, false},
        {"bursting at six times its rate", 128, 8, 96000, false},
    };
    constexpr uint64_t runMs = 30000;
    // 64 MiB, far more than a capped run can read: 30 seconds at 128000 bytes are 3840000. Capped
    // runs therefore end by the clock, and uncapped ones by this limit.
    constexpr uint64_t floodBytes = 64ull << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cm->maxEncoderRateFactor = c.factor;
        Channel& ch = addChannel(c.what);
        // Set before the start, so the declared bitrate is already there when the thread runs.
        ch.info.bitrate = c.declaredKbps;
        FloodTrace source;
        ASSERT_TRUE(ch.startFromEncoder(std::make_unique<FloodSocket>(fake, source, c.sourceRate, runMs, floodBytes),
                                        SourceType::ICECAST));
        const uint32_t start = fake.getTime();
        fake.runLastStarted();
        const uint64_t total = source.total;
        const uint32_t took = fake.getTime() - start;
        if (c.capped) {
            const uint64_t cap = uint64_t(c.declaredKbps) * 1000 / 8 * uint64_t(c.factor);
            EXPECT_GE(took, runMs / 1000);
            // One second's allowance at the start, and at most one read beyond the cap.
            EXPECT_GE(total, cap * (took - 1));
            EXPECT_LE(total, cap * (took + 1) + 65536);
        } else if (c.sourceRate == 0) {
            // An exact match also requires the read sizes to add up to 64 MiB precisely, as the
            // socket stops only between reads. The clock must not have moved at all.
            EXPECT_EQ(total, floodBytes) << "read without a pause";
            EXPECT_EQ(took, 0u);
        } else {
            // The source's own pauses explain the elapsed time, with one second of slack for
            // rounding to whole seconds. More than that would mean the channel had added waits of
            // its own.
            EXPECT_LE(uint64_t(took), source.ownDelayMs / 1000 + 1) << "no waiting but the source's own";
            EXPECT_GE(total, uint64_t(c.sourceRate) * (runMs / 1000 - 1));
        }
    }
}

}  // namespace
