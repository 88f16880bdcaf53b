// Encoders connecting in: their headers, passwords, answers and channel
// identifiers, the "SOURCE" first lines, and the Shoutcast title update.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "channel/ChanPacket.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "formats/HttpVocabulary.h"
#include "net/TcpSocket.h"
#include "node/RequestRouting.h"
#include "servent/RequestReply.h"
#include "stream/EncoderIntake.h"
#include "support/FreePort.h"
#include "support/MemorySocket.h"
#include "support/ServentTestBed.h"

namespace {

// Runs encoder logins at two depths and checks the answer, the refusal and the channel that
// results. The first fixture drives EncoderIntake directly in the test's own thread over a
// scripted MemorySocket, then looks at who owns the socket and what the channel slot holds. A
// plain test covers the parsing and logging of first lines. The second fixture opens loopback
// connections to real incoming slots, so handshake, channel thread and players run together and
// results have to be awaited. Both set a broadcast password first and must stop the servent slots
// before channels are freed.
const HostAddr encoderHost(loopbackIp, 40100);
const char* const basicGood = "c291cmNlOnMzY3JldA==";  // source:s3cret
const char* const basicWrong = "c291cmNlOndyb25n";     // source:wrong

// Channel slots whose threads are recorded, not run: the test looks at the
// channel an encoder created, and its thread never reads the connection.
class Intake : public ::testing::Test {
protected:
    // The fixed broadcast identifier goes into each derived channel identifier, so expectedId()
    // has to start from this same value. The message should turn up as the comment of a created
    // channel, and the password is the one that basicGood carries in encoded form.
    Intake()
    {
        cm->broadcastID.fromText("00112233445566778899AABBCCDDEEFF");
        cm->broadcastMsg.set("Hello listeners");
        bed.manager.password.set("s3cret");
    }

    // Servent slots stop first so that none still works on a channel being reset. Channel threads
    // are recorded and not run here, so no thread body will clear its own active flag; that is
    // done by hand before each reset.
    ~Intake() override
    {
        bed.stopAllSlots();
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
            cm->channel(i).thread.active = false;
            cm->channel(i).reset();
        }
    }

    // What one accept() call left behind. The answer is a copy, while channel and sock are
    // borrowed pointers: a successful intake moves the socket into the channel, so sock is good
    // only until that channel is reset.
    struct Outcome {
        std::string answer;
        int32_t refusal = 0;          // the HTTP status refused with, 0 for none
        std::string streamError;      // any other failure
        Channel* channel = nullptr;   // the channel created
        MemorySocket* sock = nullptr;
        bool socketKept = false;      // the servent still owns the connection
    };

    // put: as an HTTP PUT source; otherwise with the type and first-line password given.
    Outcome accept(SourceType type, bool isHTTP, const char* password, const char* mount, const std::string& headers,
                   bool put = false)
    {
        // Every call goes through servent slot 0, so a test may call this repeatedly. A socket
        // that an earlier call handed to a channel is no longer the slot's and is not touched by
        // the reset below.
        Outcome out;
        Servent& s = bed.table.slot(0);
        s.reset(true);
        s.thread.active = true;
        out.sock = giveSocket(s, std::make_unique<MemorySocket>(encoderHost, headers));
        // The limit is set before the intake starts, because it governs the very first write. The
        // default npos lets everything through; 0 makes the answer itself fail.
        out.sock->writeLimit = answerLimit;
        // Earlier channels may still be in their slots, so a new one shows as growth over this
        // count and not as a count of one.
        int32_t before = cm->countChannels();
        // Handlers are tried in order, so the HTTP one stands first: a refusal with a status must
        // end up in refusal, and what remains of the stream failures in streamError. With put set,
        // type, isHTTP and password go unused, which is why PUT tests may pass a null password.
        try {
            if (put)
                EncoderIntake(s).acceptPut(mount);
            else
                EncoderIntake(s).accept(type, isHTTP, password, mount);
        } catch (const HTTPException& e) {
            out.refusal = e.status;
        } catch (const StreamException& e) {
            out.streamError = e.what();
        }
        // Copied now, since callers go on to reset the channel that may own the socket by then.
        out.answer = out.sock->output;
        out.socketKept = s.socket() != nullptr;
        // The new channel is recognised by the socket object it holds, not by name or identifier.
        // That still works when a reconnecting encoder leaves an older channel with the same
        // identifier in another slot.
        if (cm->countChannels() > before)
            for (int32_t i = ChannelManager::channelSlots - 1; i >= 0; --i)
                if (cm->channel(i).isInUse() && cm->channel(i).sock.get() == out.sock) out.channel = &cm->channel(i);
        return out;
    }

    // Rebuilds the identifier separately from the intake: a copy of the broadcast identifier, with
    // own host, name, mount and bitrate mixed in. All four must match what the intake used, so a
    // stream that declares no bitrate needs 0 here.
    UniqueId expectedId(const char* name, const char* mount, int32_t bitrate)
    {
        UniqueId id = cm->broadcastID;
        HostAddr own = bed.state.ownHost();
        id.mixIn(&own, name, mount, bitrate);
        return id;
    }

    // Must stay declared ahead of cm, which is initialised from it; members are initialised in
    // declaration order. NoThreadServices is what keeps started threads from running.
    ServentTestBed bed{std::make_unique<NoThreadServices>()};
    ChannelManager* cm = &bed.channels;
    size_t answerLimit = std::string::npos;  // bytes the encoder takes before it vanishes
};

// Follows one full login: headers fill the channel's info, the node's message becomes its comment,
// and the connection changes owner from servent to channel.
TEST_F(Intake, IcecastEncoderCreatesABroadcastChannelThatTakesTheConnection)
{
    Outcome o = accept(SourceType::ICECAST, false, "s3cret", "/live",
                       "ice-name: Live Ogg\r\nice-genre: Ambient\r\nice-url: http://live.example/\r\n"
                       "content-type: application/ogg\r\n\r\n");
    ASSERT_NE(o.channel, nullptr) << o.refusal << o.streamError;
    EXPECT_EQ(o.answer, "OK\r\n");
    Channel& ch = *o.channel;
    EXPECT_STREQ(ch.infoCopy().name.text(), "Live Ogg");
    EXPECT_STREQ(ch.infoCopy().genre.text(), "Ambient");
    EXPECT_STREQ(ch.infoCopy().url.text(), "http://live.example/");
    EXPECT_EQ(ch.infoCopy().contentType, ContentType::OGG);
    EXPECT_EQ(ch.infoCopy().sourceProtocol, SourceProtocol::HTTP);
    EXPECT_STREQ(ch.infoCopy().comment.text(), "Hello listeners");
    EXPECT_STREQ(ch.mountCopy().text(), "/live");
    EXPECT_EQ(ch.getRole(), ChannelRole::BROADCAST);
    EXPECT_EQ(ch.sourceType.load(), SourceType::ICECAST);
    EXPECT_TRUE(ch.thread.active);
    // The socket can still be read through the borrowed pointer because the channel now owns it.
    // The timeout shows that it was switched to the one for reading encoders.
    EXPECT_EQ(o.sock->timeout, Channel::encoderReadTimeout);
    EXPECT_FALSE(o.socketKept);
    // No bitrate header was sent, so 0 is what went into the identifier.
    EXPECT_TRUE(ch.infoCopy().id == expectedId("Live Ogg", "/live", 0));
    EXPECT_TRUE(bed.logged("Incoming source: Live Ogg : OGG"));
    EXPECT_TRUE(bed.logged("ICY ice-name: Live Ogg"));
}

// A password header overrides the one from the first line, in either direction: a right header
// rescues a wrong line. A header value of 64 characters is too long and is dropped, which leaves
// the first-line password in force. The near misses, one letter short and in capitals, show that
// the comparison is exact and case-sensitive.
TEST_F(Intake, PasswordsFromTheFirstLineOrTheHeaders)
{
    struct Case {
        const char* what;
        const char* firstLinePassword;
        std::string headers;
        int32_t refusal;
    } cases[] = {
        {"first line", "s3cret", "ice-name: A\r\n\r\n", 0},
        {"wrong first line", "s3cre", "ice-name: A\r\n\r\n", 401},
        {"ice-password", "", "ice-name: A\r\nice-password: s3cret\r\n\r\n", 0},
        {"wrong ice-password", "", "ice-password: S3CRET\r\n\r\n", 401},
        {"ice-password replaces the line's", "wrong", "ice-password: s3cret\r\n\r\n", 0},
        {"over-long ice-password ignored", "s3cret", "ice-password: " + std::string(64, 'x') + "\r\n\r\n", 0},
        {"Basic", "", std::string("Authorization: Basic ") + basicGood + "\r\n\r\n", 0},
        {"wrong Basic", "", std::string("Authorization: Basic ") + basicWrong + "\r\n\r\n", 401},
        {"none at all", "", "ice-name: A\r\n\r\n", 401},
    };
    for (const Case& c : cases) {
        Outcome o = accept(SourceType::ICECAST, false, c.firstLinePassword, "/live ", c.headers);
        EXPECT_EQ(o.refusal, c.refusal) << c.what;
        EXPECT_EQ(o.channel != nullptr, c.refusal == 0) << c.what;
        // The intake writes nothing on refusal; it throws the status, and its caller writes the
        // reply on the socket the servent still owns.
        EXPECT_EQ(o.answer, c.refusal ? "" : "OK\r\n") << c.what;
        // A refused encoder keeps its socket, so the refusal can be written back.
        EXPECT_EQ(o.socketKept, c.refusal != 0) << c.what;
        // Frees the slot so that the next case starts without a channel left by this one.
        if (o.channel) o.channel->reset();
    }
}

// The password is changed after the fixture's constructor has set it. Each test gets a fixture of
// its own, so the change does not reach the others.
TEST_F(Intake, NoPasswordSetMeansNoBroadcasts)
{
    bed.manager.password.set("");
    EXPECT_EQ(accept(SourceType::ICECAST, false, "", "/live", "ice-name: A\r\n\r\n").refusal, 401);
    EXPECT_EQ(cm->countChannels(), 0);
}

// Neither encoder declares a content type. The Shoutcast one is taken as MP3 regardless, and its
// bitrate of 128 goes into the info and the identifier alike.
TEST_F(Intake, ShoutcastEncoderMakesAnMp3ChannelAndHttpEncodersGetAStatusLine)
{
    Outcome o = accept(SourceType::SHOUTCAST, false, "s3cret", "",
                       "icy-name:Shout FM\r\nicy-genre:Rock\r\nicy-br:128\r\nicy-pub:0\r\n\r\n");
    ASSERT_NE(o.channel, nullptr);
    EXPECT_EQ(o.answer, "OK\r\n");
    EXPECT_EQ(o.channel->infoCopy().contentType, ContentType::MP3);
    EXPECT_EQ(o.channel->infoCopy().bitrate, 128);
    EXPECT_STREQ(o.channel->infoCopy().genre.text(), "Rock");
    EXPECT_EQ(o.channel->sourceType.load(), SourceType::SHOUTCAST);
    EXPECT_TRUE(o.channel->infoCopy().id == expectedId("Shout FM", "", 128));
    o.channel->reset();

    // An Icecast encoder sending nothing about its type stays of unknown type.
    o = accept(SourceType::ICECAST, true, "", "/http",
               std::string("Authorization: Basic ") + basicGood + "\r\nice-name: Http\r\n\r\n");
    ASSERT_NE(o.channel, nullptr);
    // This status line ends in two bare line feeds, unlike the CRLF pairs a PUT source gets.
    // Encoders read these exact bytes, so the two forms must not be merged.
    EXPECT_EQ(o.answer, "HTTP/1.0 200 OK\n\n");
    EXPECT_EQ(o.channel->infoCopy().contentType, ContentType::UNKNOWN);
}

// Credentials are judged before the interim reply: with "Expect: 100-continue" a good client hears
// 100 and then 200, a bad one hears neither from the intake. Without the header only the 200 is
// sent.
TEST_F(Intake, PutSourcesHearContinueWhenTheyAskAndAlwaysTheStatus)
{
    const std::string auth = std::string("Authorization: Basic ") + basicGood + "\r\n";
    struct Case {
        const char* what;
        std::string headers;
        int32_t refusal;
        const char* answer;
    } cases[] = {
        {"Expect", auth + "Expect: 100-continue\r\nIce-Name: Put\r\n\r\n", 0,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n"},
        {"no Expect", auth + "Ice-Name: Put\r\n\r\n", 0, "HTTP/1.0 200 OK\r\n\r\n"},
        // A refused client never hears it may go on.
        {"wrong Basic", std::string("Authorization: Basic ") + basicWrong + "\r\nExpect: 100-continue\r\n\r\n", 401,
         ""},
        {"no credentials", "Expect: 100-continue\r\nIce-Name: Put\r\n\r\n", 401, ""},
        // A first-line password does not exist for this form.
        {"ice-password", "ice-password: s3cret\r\nIce-Name: Put\r\n\r\n", 0, "HTTP/1.0 200 OK\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Outcome o = accept(SourceType::ICECAST, true, nullptr, "/put.mp3", c.headers, true);
        EXPECT_EQ(o.refusal, c.refusal) << c.what;
        EXPECT_EQ(o.answer, c.answer) << c.what;
        // Refused cases have no channel to look into; their refusal and answer have been compared
        // already.
        if (!o.channel) continue;
        EXPECT_STREQ(o.channel->mountCopy().text(), "/put.mp3") << c.what;
        EXPECT_STREQ(o.channel->infoCopy().name.text(), "Put") << c.what;
        EXPECT_EQ(o.channel->sourceType.load(), SourceType::ICECAST) << c.what;
        EXPECT_TRUE(o.channel->infoCopy().id == expectedId("Put", "/put.mp3", 0)) << c.what;
        o.channel->reset();
    }
}

// Checks two separate results of one header: the ContentType the node works with, and the text
// kept for repeating to players. For "audio/ogg; codecs=opus" the type is OGG and the kept text is
// "audio/ogg", cut at the semicolon.
TEST_F(Intake, AnOggChannelOrOneOfUnknownTypeKeepsTheTypeItsEncoderDeclared)
{
    struct Case {
        const char* contentType;
        ContentType type;
        const char* kept;
    } cases[] = {
        {"audio/aac", ContentType::UNKNOWN, "audio/aac"},
        {"audio/aacp", ContentType::UNKNOWN, "audio/aacp"},
        {"audio/ogg; codecs=opus", ContentType::OGG, "audio/ogg"},
        {"audio/mpeg", ContentType::MP3, ""},  // a known type answers with its own
        {"application/ogg", ContentType::OGG, "application/ogg"},  // but Ogg's old name is not played by browsers
        {"audio/aac\x01<script>", ContentType::UNKNOWN, ""},  // nothing but a type/subtype pair is repeated
        {"audio", ContentType::UNKNOWN, ""},
        {"/aac", ContentType::UNKNOWN, ""},
        {"audio/", ContentType::UNKNOWN, ""},
        {"a/b/c", ContentType::UNKNOWN, ""},
    };
    for (const Case& c : cases) {
        Outcome o = accept(SourceType::ICECAST, true, nullptr, "/typed",
                           std::string("Authorization: Basic ") + basicGood + "\r\nContent-Type: " + c.contentType +
                               "\r\n\r\n",
                           true);
        ASSERT_NE(o.channel, nullptr) << c.contentType;
        EXPECT_EQ(o.channel->infoCopy().contentType, c.type) << c.contentType;
        EXPECT_STREQ(o.channel->sourceMimeCopy().text(), c.kept) << c.contentType;
        o.channel->reset();
        // Slots are reused, so a kept type that outlived the reset would be announced for the next
        // encoder's stream.
        EXPECT_STREQ(o.channel->sourceMimeCopy().text(), "") << "a reset slot forgets it";
    }
}

// Header names are matched by the words they contain, so one name can fit two tests. The contrived
// "x-icy-name-and-x-audiocast-url" fits both name and url; it must set the name and leave the url
// alone.
TEST_F(Intake, HeadersAreMatchedInTheirOrderOfPrecedence)
{
    Outcome o = accept(SourceType::ICECAST, false, "s3cret", "/m",
                       "x-audiocast-genre: Audiocast Genre\r\n"
                       "x-icy-name-and-x-audiocast-url: Both\r\n"  // the name test comes first
                       "x-audiocast-bitrate: 96\r\n"
                       "x-audiocast-description: Desc\r\n"
                       "Content-Type: audio/x-mpeg\r\n"
                       "x-velmoray-channelid: FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
                       "X-Unknown: ignored\r\n\r\n");
    ASSERT_NE(o.channel, nullptr);
    // Read in place instead of through infoCopy(): no channel thread runs in this fixture that
    // could change it meanwhile.
    const ChannelInfo& info = o.channel->info;
    EXPECT_STREQ(info.genre.text(), "Audiocast Genre");
    EXPECT_STREQ(info.name.text(), "Both");
    EXPECT_STREQ(info.url.text(), "");
    EXPECT_EQ(info.bitrate, 96);
    EXPECT_STREQ(info.desc.text(), "Desc");
    EXPECT_EQ(info.contentType, ContentType::MP3);
    // The identifier is always derived, whatever the encoder claims.
    EXPECT_TRUE(info.id == expectedId("Both", "/m", 96));
}

// The same encoder must get the same identifier each time it connects, since that is how its old
// channel is found again. A different mount or name must give a different one.
TEST_F(Intake, IdentifiersFollowNameMountAndBitrate)
{
    auto idOf = [&](const char* mount, const char* name) {
        std::string headers = std::string("ice-name: ") + name + "\r\nice-bitrate: 64\r\n\r\n";
        Outcome o = accept(SourceType::ICECAST, false, "s3cret", mount, headers);
        EXPECT_NE(o.channel, nullptr);
        // Taken by value before the reset below clears the channel it comes from.
        UniqueId id = o.channel ? o.channel->info.id : UniqueId();
        if (o.channel) o.channel->reset();
        return id;
    };
    UniqueId a = idOf("/a", "Same");
    EXPECT_TRUE(idOf("/a", "Same") == a);
    EXPECT_FALSE(idOf("/b", "Same") == a);
    EXPECT_FALSE(idOf("/a", "Other") == a);
}

// The second login has the same name and mount, hence the same identifier. The old channel is told
// to end but keeps its slot for the moment, so the new one has to land in another.
TEST_F(Intake, AReconnectingEncoderReplacesItsOldChannel)
{
    Outcome first = accept(SourceType::ICECAST, false, "s3cret", "/live", "ice-name: Live\r\n\r\n");
    ASSERT_NE(first.channel, nullptr);
    Channel& old = *first.channel;
    // No thread runs to bring the channel on air, so the test puts it into that state itself.
    old.setStatus(ChannelStatus::BROADCAST);

    Outcome second = accept(SourceType::ICECAST, false, "s3cret", "/live", "ice-name: Live\r\n\r\n");
    ASSERT_NE(second.channel, nullptr);
    EXPECT_NE(second.channel, &old);
    EXPECT_TRUE(second.channel->infoCopy().id == old.infoCopy().id);
    EXPECT_FALSE(old.thread.active);
    // Closing is only a request: the flag and the status tell the old channel's thread to finish,
    // and freeing the slot is left for later.
    EXPECT_EQ(old.getStatus(), ChannelStatus::CLOSE);
    EXPECT_TRUE(second.channel->thread.active);
}

// With every slot occupied the encoder still reads "OK" first, and the 503 is thrown afterwards.
// The servent keeps the socket, so the refusal can follow on the same connection.
TEST_F(Intake, AllChannelSlotsTakenIsRefusedAfterTheAnswer)
{
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        ChannelInfo info;
        // Generated identifiers keep the filler channels distinct from one another.
        info.id.generate(bed.fake());
        ASSERT_NE(cm->newChannel(info), nullptr);
    }
    Outcome o = accept(SourceType::ICECAST, false, "s3cret", "/live", "ice-name: Late\r\n\r\n");
    EXPECT_EQ(o.refusal, 503);
    EXPECT_EQ(o.answer, "OK\r\n");
    EXPECT_TRUE(o.socketKept);
}

// Two halves of one rule: the slot is claimed before the encoder is told to send, so a failed
// answer must give the slot back.
TEST_F(Intake, TheChannelIsTakenBeforeTheAnswerAndFreedWhenTheEncoderVanishes)
{
    // Taken and known as an encoder's before the encoder hears it may send.
    Channel* seen = nullptr;
    Outcome o;
    {
        Servent& s = bed.table.slot(0);
        s.reset(true);
        s.thread.active = true;
        o.sock = giveSocket(s, std::make_unique<MemorySocket>(encoderHost, "ice-name: Early\r\n\r\n"));
        // Runs inside the intake's own write, so it sees the channel slots as they are when the
        // answer goes out. The hook has to be installed between handing over the socket and
        // starting the intake, which is why this part does not use the fixture's accept().
        o.sock->afterWrite = [&](MemorySocket&) {
            for (int32_t i = 0; i < ChannelManager::channelSlots && !seen; ++i)
                if (cm->channel(i).isInUse() && cm->channel(i).sourceType.load() == SourceType::ICECAST)
                    seen = &cm->channel(i);
        };
        EncoderIntake(s).accept(SourceType::ICECAST, false, "s3cret", "/early");
    }
    ASSERT_NE(seen, nullptr);
    // The recorded thread never ran, so the channel is still in its first state.
    EXPECT_EQ(seen->getStatus(), ChannelStatus::WAIT);
    EXPECT_STREQ(seen->mountCopy().text(), "/early");
    // Has to go before the second half, which expects a count of zero channels.
    seen->reset();

    // A limit of 0 lets the encoder vanish before it takes a single byte of the answer.
    answerLimit = 0;
    o = accept(SourceType::ICECAST, false, "s3cret", "/gone", "ice-name: Gone\r\n\r\n");
    EXPECT_FALSE(o.streamError.empty());
    EXPECT_EQ(cm->countChannels(), 0);
}

// The input ends in the middle of a header name. That is a broken stream and not a refusal, so
// there is no status, and neither an answer nor a channel may come of it.
TEST_F(Intake, AnEncoderThatHangsUpInItsHeadersIsAStreamError)
{
    Outcome o = accept(SourceType::ICECAST, false, "s3cret", "/live", "ice-name: Cut\r\nice-gen");
    EXPECT_EQ(o.refusal, 0);
    EXPECT_FALSE(o.streamError.empty());
    EXPECT_EQ(cm->countChannels(), 0);
    EXPECT_EQ(o.answer, "");
}

// Header names are logged, but the values of credential headers must not be. The third login uses
// capitals and no space after the colon, so hiding the value cannot depend on one spelling. Its
// wrong password contains the right one, so the search below would find it too.
TEST_F(Intake, NoPasswordReachesTheLog)
{
    accept(SourceType::ICECAST, false, "", "/live", "ice-password: s3cret\r\nice-name: A\r\n\r\n");
    accept(SourceType::ICECAST, true, "", "/live",
           std::string("Authorization: Basic ") + basicGood + "\r\nice-name: B\r\n\r\n");
    accept(SourceType::ICECAST, false, "", "/live", "ICE-PASSWORD:wrong-s3cret\r\n\r\n");
    EXPECT_TRUE(bed.logged("ICY ice-password"));
    EXPECT_TRUE(bed.logged("ICY ICE-PASSWORD"));
    EXPECT_TRUE(bed.logged("ICY Authorization"));
    for (const std::string& line : bed.logLines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // The encoded form is searched for as well, since Base64 is reversible and gives away the
        // password just as plainly.
        EXPECT_EQ(line.find(basicGood), std::string::npos) << line;
    }
}

// ---- First lines of current source clients -------------------------------------------------

TEST(SourceLine, CurrentClientsNameTheMountAsTheRequestPath)
{
    // In the newer form the word after SOURCE is the mount, in the older one it is the password.
    // What tells them apart is the trailing HTTP version, matched in either case. The logged form
    // leaves out version and password, so both shapes of "/live" log as "SOURCE /live".
    struct Case {
        const char* line;
        const char* mount;
        const char* shown;
    } cases[] = {
        {"SOURCE /live HTTP/1.1", "/live", "SOURCE /live"},
        {"SOURCE /a/b.ogg HTTP/1.0", "/a/b.ogg", "SOURCE /a/b.ogg"},
        {"SOURCE /x http/1.0", "/x", "SOURCE /x"},
        {"SOURCE pw /live", "/live", "SOURCE /live"},  // the older form is unchanged
    };
    for (const Case& c : cases) {
        SourceLine parsed;
        parseSourceLine(c.line, parsed);
        EXPECT_STREQ(parsed.mount, c.mount) << c.line;
        EXPECT_FALSE(parsed.iceStyle) << c.line;
        char shown[firstLineCapacity];
        firstLineForLog(c.line, "", shown, sizeof shown);
        EXPECT_STREQ(shown, c.shown) << c.line;
    }
    SourceLine parsed;
    parseSourceLine("SOURCE /live HTTP/1.1", parsed);
    // The path must not be mistaken for a password; for this form the credentials come from the
    // headers.
    EXPECT_STREQ(parsed.password, "");
}

// ---- Whole connections through an incoming slot -------------------------------------------------

// A node with real threads: the incoming slot runs the handshake, and a
// channel an encoder creates reads the encoder's connection.
class EncoderConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        listener.bind(HostAddr(0, port));
        bed.manager.password.set("s3cret");
    }

    // Servents stop first, as they could still create channels. Clearing the active flags then
    // asks the channel threads to end, and each frees its own channel, so the test waits for the
    // count to reach zero before the bed they use is destroyed.
    void TearDown() override
    {
        bed.stopAllSlots();
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) cm->channel(i).thread.active = false;
        EXPECT_TRUE(waitUntil([&] { return cm->countChannels() == 0; }));
    }

    // Connects and hands the accepted side to an incoming slot.
    int open(uint32_t allowMask = 0xFF)
    {
        // The kernel completes the connection from the listener's backlog, so connecting first and
        // accepting afterwards works in a single thread.
        int fd = connectLoopback(port);
        if (fd < 0) return -1;
        Servent* slot = bed.table.claimSlot();
        slot->acceptIncoming(listener.accept(), allowMask);
        return fd;
    }

    // What the node answered before it stopped talking for a moment.
    static std::string readAnswer(int fd, size_t atLeast)
    {
        // Polls without blocking and stops once atLeast bytes have arrived. If they do not,
        // waitUntil() gives up and the shorter text is returned, so the caller's comparison fails
        // instead of the test hanging. Ask for no more than the exact answer's length, or a
        // correct answer costs the whole wait.
        std::string got;
        char buf[512];
        waitUntil([&] {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, size_t(n));
            return got.size() >= atLeast;
        });
        return got;
    }

    // The channel's own thread puts it on air some time after the answer is sent, so this waits
    // for that state. Returns null when no channel gets there in time.
    Channel* firstChannel()
    {
        Channel* found = nullptr;
        waitUntil([&] {
            for (int32_t i = 0; i < ChannelManager::channelSlots && !found; ++i)
                if (cm->channel(i).getStatus() == ChannelStatus::BROADCAST) found = &cm->channel(i);
            return found != nullptr;
        });
        return found;
    }

    ServentTestBed bed;
    ChannelManager* cm = &bed.channels;
    uint16_t port = 0;
    TcpSocket listener;
};

TEST_F(EncoderConnection, IcecastTwoStyleSourceBroadcastsUntilItHangsUp)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    sendText(fd, std::string("SOURCE /live.ogg HTTP/1.0\r\nAuthorization: Basic ") + basicGood +
                     "\r\nice-name: Current\r\nContent-Type: application/ogg\r\n\r\n");
    // 17 is the whole answer: 15 characters of status line and two line feeds.
    EXPECT_EQ(readAnswer(fd, 17), "HTTP/1.0 200 OK\n\n");
    Channel* ch = firstChannel();
    ASSERT_NE(ch, nullptr);
    EXPECT_STREQ(ch->mountCopy().text(), "/live.ogg");
    EXPECT_STREQ(ch->infoCopy().name.text(), "Current");
    EXPECT_TRUE(bed.logged("ICY client to /live.ogg"));
    EXPECT_TRUE(bed.loggedContaining("'SOURCE /live.ogg'"));

    ::close(fd);
    // Closing the client's end is the only signal given; the channel thread has to notice it and
    // free the channel.
    EXPECT_TRUE(waitUntil([&] { return cm->countChannels() == 0; }));
}

TEST_F(EncoderConnection, ShoutcastEncoderSeesBothAnswers)
{
    // The port allows broadcasts and nothing else, which is enough for a login that starts with a
    // bare password line.
    int fd = open(NodeSettings::allowBroadcast);
    ASSERT_GE(fd, 0);
    sendText(fd, "s3cret\r\n");
    // The encoder waits for this first answer, 20 bytes in all, before it sends headers. The
    // second answer, 4 bytes, comes only after they have been read.
    EXPECT_EQ(readAnswer(fd, 20), "OK2\r\nicy-caps:11\r\n\r\n");
    sendText(fd, "icy-name:Shout\r\nicy-br:64\r\n\r\n");
    EXPECT_EQ(readAnswer(fd, 4), "OK\r\n");
    Channel* ch = firstChannel();
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->infoCopy().contentType, ContentType::MP3);
    ::close(fd);
}

TEST_F(EncoderConnection, WrongPasswordIsRefusedWithTheRealm)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    sendText(fd, "SOURCE /live ICE/1.0\r\nice-password: nope\r\n\r\n");
    // Here the servent turns the intake's 401 into a reply on the socket it kept, adds the realm
    // line and closes the connection.
    EXPECT_EQ(readUntilClosed(fd), std::string(httpStatusUnauthorized) + "\r\n" + basicRealmLine + "\r\n\r\n");
    ::close(fd);
    EXPECT_TRUE(bed.loggedWithOrigin("Incoming HTTP error: HTTP/1.0 401 Unauthorized"));
    EXPECT_EQ(cm->countChannels(), 0);
}

TEST_F(EncoderConnection, PutSourceOnEitherBroadcastPortIsPlayedUnderItsMount)
{
    // The list needs elements of a single type, hence the unsigned suffix and the cast. One pass
    // allows everything, the other broadcasts alone.
    for (uint32_t allow : {0xFFu, uint32_t(NodeSettings::allowBroadcast)}) {
        int fd = open(allow);
        ASSERT_GE(fd, 0);
        sendText(fd, std::string("PUT /live.aac HTTP/1.1\r\nAuthorization: Basic ") + basicGood +
                         "\r\nExpect: 100-continue\r\nIce-Name: Aac\r\nContent-Type: audio/aac\r\n\r\n");
        const std::string answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";
        EXPECT_EQ(readAnswer(fd, answer.size()), answer);
        EXPECT_TRUE(bed.logged("PUT client to /live.aac"));
        // Bytes of a type no reader here knows pass through as they came.
        const std::string audio(20000, '\x5a');
        sendText(fd, audio);
        Channel* ch = firstChannel();
        ASSERT_NE(ch, nullptr);
        EXPECT_STREQ(ch->mountCopy().text(), "/live.aac");
        // Playing is not enough: syncNumber shows that stream data has been stored. Without this
        // wait the player below would race the encoder's first bytes.
        EXPECT_TRUE(waitUntil([&] { return ch->isPlaying() && ch->syncNumber != 0; }));

        // A player asking for the mount, with options, gets the channel with its declared type.
        int player = open();
        // The options after the question mark are not part of the mount, so "/live.aac?t=1" has to
        // find "/live.aac".
        sendText(player, "GET /live.aac?t=1 HTTP/1.0\r\nUser-Agent: Player\r\n\r\n");
        // 1000 bytes cover the reply's headers and well over the 100 body bytes compared below.
        std::string got = readAnswer(player, 1000);
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.substr(0, 400);
        EXPECT_NE(got.find("\r\nContent-Type: audio/aac\r\n"), std::string::npos) << got.substr(0, 400);
        size_t body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        // The 4 skips the blank line's CRLF pair, so the comparison starts at the first byte of
        // audio.
        EXPECT_EQ(got.substr(body + 4, 100), audio.substr(0, 100));
        ::close(player);

        // Another mount is not found; any other path keeps its answer.
        int other = open();
        sendText(other, "GET /live HTTP/1.0\r\n\r\n");
        EXPECT_EQ(readUntilClosed(other), "HTTP/1.0 404 Not Found\r\n\r\n");
        ::close(other);
        int page = open();
        sendText(page, "GET /live.html HTTP/1.0\r\n\r\n");
        EXPECT_EQ(readUntilClosed(page), std::string(httpStatusBadRequest) + "\r\n\r\n");
        ::close(page);
        ::close(fd);
        // Both passes use the same mount, so the first pass's channel must be gone or
        // firstChannel() could pick it up in the second.
        EXPECT_TRUE(waitUntil([&] { return cm->countChannels() == 0; }));
    }
}

TEST_F(EncoderConnection, PutSourceWithoutCredentialsIsAskedForThem)
{
    int fd = open();
    ASSERT_GE(fd, 0);
    // The client announces that it waits for a 100, yet the 401 has to be the first thing it
    // reads.
    sendText(fd, "PUT /live HTTP/1.1\r\nExpect: 100-continue\r\nIce-Name: Nope\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd), std::string(httpStatusUnauthorized) + "\r\n" + basicRealmLine + "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(cm->countChannels(), 0);
    // A PUT on a port that takes no broadcasts is refused before its headers are read.
    fd = open(NodeSettings::allowHTML | NodeSettings::allowData);
    // The credentials are right this time, so the refusal comes from the port's mask alone.
    sendText(fd, std::string("PUT /live HTTP/1.1\r\nAuthorization: Basic ") + basicGood + "\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd), std::string(httpStatusUnauthorized) + "\r\n" + basicRealmLine + "\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(cm->countChannels(), 0);
}

// ---- Title updates ------------------------------------------------------------------------------------

TEST_F(EncoderConnection, TitleUpdatesReachTheMatchingMp3Broadcasts)
{
    // Builds a broadcast without an encoder: the status is set by hand and no thread is started.
    // Such channels do not free themselves, so the test must reset them at the end.
    auto broadcast = [&](const char* name, ContentType type, const char* mount) -> Channel& {
        ChannelInfo info;
        info.name.set(name);
        info.contentType = type;
        info.id.generate(bed.fake());
        Channel* ch = cm->newChannel(info, mount);
        ch->setStatus(ChannelStatus::BROADCAST);
        return *ch;
    };
    Channel& live = broadcast("Live", ContentType::MP3, "/live");
    Channel& other = broadcast("Other", ContentType::MP3, "/other");
    Channel& ogg = broadcast("Ogg", ContentType::OGG, "/live");
    Channel& relay = broadcast("Relay", ContentType::MP3, "/live");
    // Each bystander differs from the live channel in one deciding respect: other by mount, ogg by
    // type, relay by status. An update that ignored any of the three would show up in that
    // channel.
    relay.setStatus(ChannelStatus::RECEIVE);

    auto update = [&](const std::string& query) {
        int fd = open();
        sendText(fd, "GET /admin.cgi?" + query + " HTTP/1.0\r\n\r\n");
        std::string answer = readUntilClosed(fd);
        ::close(fd);
        return answer;
    };

    const std::string ok = std::string(httpStatusOk) + "\r\n\r\n";
    // A wrong password gets no reply at all; the connection is simply closed.
    EXPECT_EQ(update("pass=wrong&mode=updinfo&song=Bad"), "");
    EXPECT_STREQ(live.infoCopy().track.title.text(), "");

    // Taken before the update, so that the check below can demand exactly one new packet and not
    // merely some.
    uint32_t packets = live.packets.nextNumber();
    EXPECT_EQ(update("pass=s3cret&mode=updinfo&song=New%20Song&mount=/live&url=http%3A%2F%2Fx.example"), ok);
    // The title is stored as it came, still URL-encoded, and marked with that kind so that later
    // readers know to decode it.
    EXPECT_STREQ(live.infoCopy().track.title.text(), "New%20Song");
    EXPECT_EQ(live.infoCopy().track.title.kind, StringKind::Url);
    EXPECT_STREQ(live.infoCopy().track.contact.text(), "http%3A%2F%2Fx.example");
    EXPECT_EQ(live.packets.nextNumber(), packets + 1);  // the new description went out
    EXPECT_TRUE(bed.logged("Ch." + std::to_string(live.index) + " Shoutcast update: New%20Song"));
    EXPECT_STREQ(other.infoCopy().track.title.text(), "");
    EXPECT_STREQ(ogg.infoCopy().track.title.text(), "");
    EXPECT_STREQ(relay.infoCopy().track.title.text(), "");

    // No mount: every MP3 broadcast.
    EXPECT_EQ(update("pass=s3cret&song=Everywhere"), ok);
    EXPECT_STREQ(live.infoCopy().track.title.text(), "Everywhere");
    EXPECT_STREQ(other.infoCopy().track.title.text(), "Everywhere");
    EXPECT_STREQ(ogg.infoCopy().track.title.text(), "");
    // The second update carried no url, so the contact from the first one must survive.
    EXPECT_STREQ(live.infoCopy().track.contact.text(), "http%3A%2F%2Fx.example");

    // The slots' threads are done with the channels before they are freed here.
    bed.stopAllSlots();
    // These channels have no thread to free them, and TearDown() waits for the count to reach
    // zero.
    for (Channel* ch : {&live, &other, &ogg, &relay}) ch->reset();
}

TEST_F(EncoderConnection, IcecastMetadataUpdatesNeedTheBroadcastPassword)
{
    auto broadcast = [&](const char* name, const char* mount) -> Channel& {
        ChannelInfo info;
        info.name.set(name);
        info.contentType = ContentType::MP3;
        info.id.generate(bed.fake());
        Channel* ch = cm->newChannel(info, mount);
        ch->setStatus(ChannelStatus::BROADCAST);
        return *ch;
    };
    Channel& live = broadcast("Live", "/live.mp3");
    Channel& other = broadcast("Other", "/other.mp3");

    // Each header passed in must end with its own CRLF, because the one appended here is the blank
    // line that closes the request.
    auto update = [&](const std::string& query, const std::string& headers, uint32_t allow = 0xFF) {
        int fd = open(allow);
        sendText(fd, "GET /admin/metadata?" + query + " HTTP/1.0\r\nUser-Agent: E\r\n" + headers + "\r\n");
        std::string answer = readUntilClosed(fd);
        ::close(fd);
        return answer;
    };
    const std::string good = std::string("Authorization: Basic ") + basicGood + "\r\n";
    const std::string refused = std::string(httpStatusUnauthorized) + "\r\n" + basicRealmLine + "\r\n\r\n";
    // The mount is encoded in lower-case hex: "%2flive%2emp3" is "/live.mp3". It has to be decoded
    // before it is compared with a channel's mount, unlike the artist and title, which stay
    // encoded.
    const char* query = "mode=updinfo&mount=%2flive%2emp3&charset=UTF%2d8&artist=An%20Artist&title=A%20Title";

    // A client sending no credentials is asked for them, as are wrong ones.
    EXPECT_EQ(update(query, ""), refused);
    EXPECT_EQ(update(query, std::string("Authorization: Basic ") + basicWrong + "\r\n"), refused);
    // Right credentials on a port that takes no broadcasts get the same refusal as wrong ones.
    EXPECT_EQ(update(query, good, NodeSettings::allowHTML | NodeSettings::allowData), refused);
    EXPECT_STREQ(live.infoCopy().track.title.text(), "");

    std::string answer = update(query, good);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("<return>1</return>"), std::string::npos) << answer;
    // Artist and title are joined while still encoded, so the separator is encoded too:
    // "An%20Artist", then "%20-%20", then "A%20Title".
    EXPECT_STREQ(live.infoCopy().track.title.text(), "An%20Artist%20-%20A%20Title");
    EXPECT_EQ(live.infoCopy().track.title.kind, StringKind::Url);
    EXPECT_STREQ(other.infoCopy().track.title.text(), "");
    EXPECT_TRUE(bed.logged("Ch." + std::to_string(live.index) + " Icecast update: An%20Artist%20-%20A%20Title"));

    // Not an update: refused, nothing changes.
    EXPECT_EQ(update("mode=listclients&mount=/live.mp3&song=X", good), std::string(httpStatusBadRequest) + "\r\n\r\n");
    // The refused request named the live mount, had good credentials and carried a song, so its
    // mode alone kept the title from changing.
    EXPECT_STREQ(live.infoCopy().track.title.text(), "An%20Artist%20-%20A%20Title");

    // A slot may still be finishing its request after the client has read the reply, so the slots
    // stop before the channels they refer to are reset.
    bed.stopAllSlots();
    for (Channel* ch : {&live, &other}) ch->reset();
}

}  // namespace
