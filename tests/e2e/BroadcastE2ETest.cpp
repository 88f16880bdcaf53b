// Broadcasting through the running executable with real encoders and players:
// ffmpeg and ezstream as Icecast source clients, hand-made Shoutcast and ICE/1.0
// encoders, ffmpeg decoding what players receive, ICY metadata, playlists, and
// encoders and players that misbehave.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NodeProcess.h"
#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "support/ChildProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

const char* const password = "e2e-h4ckme";
const char* const broadcastId = "00112233445566778899AABBCCDDEEFF";

// Reads exactly n bytes, or fewer when the deadline passes or the node hangs up.
std::string readBytes(int fd, size_t n, std::chrono::steady_clock::time_point deadline)
{
    std::string out;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[8192];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

// Everything up to and including the empty line that ends a header block.
std::string readHead(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        std::string c = readBytes(fd, 1, deadline);
        if (c.empty()) break;
        head += c;
    }
    return head;
}

// A client whose receive window stays small, so a node writing to it fills
// the connection quickly once the client stops reading.
int connectWithSmallWindow(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Decoded audio as 16-bit mono samples at 8 kHz.
struct Decoded {
    int status = -1;
    std::vector<int16_t> samples;
    std::string log;

    // A tone, not silence or noise: enough samples, and loud.
    bool isTone(double seconds) const
    {
        if (samples.size() < size_t(8000 * seconds)) return false;
        double energy = 0;
        for (int16_t s : samples) energy += double(s) * s;
        return energy / double(samples.size()) > 500.0 * 500.0;
    }
};

class Broadcast : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // The test command installs these; a missing one is a failure, not a skip.
        ASSERT_TRUE(programAvailable("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps.sh test";
        ASSERT_TRUE(node.start()) << node.log();
    }

    void TearDown() override
    {
        for (ChildProcess* c : {&encoder, &encoder2}) c->stop();
        EXPECT_EQ(node.log().find(password), std::string::npos) << "a password was logged";
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(node.port) + path; }
    std::string file(const std::string& name) const { return node.dir + "/" + name; }

    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        return waitUntil([&] { return node.log().find(text) != std::string::npos; }, limit);
    }
    int countInLog(const std::string& text)
    {
        std::string log = node.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // ffmpeg as an Icecast source client in its legacy SOURCE mode: a tone of
    // that many seconds in real time.
    bool startFfmpegSource(ChildProcess& child, const std::string& format, const std::string& mount,
                           const std::string& name, int seconds, const std::string& pass = password)
    {
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                         "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
        if (format == "mp3") {
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-content_type", "audio/mpeg"});
        } else {
            args.insert(args.end(), {"-c:a", "libvorbis", "-q:a", "4", "-f", "ogg", "-content_type", "application/ogg"});
        }
        args.insert(args.end(), {"-ice_name", name, "-ice_genre", "E2E", "-legacy_icecast", "1",
                                 "icecast://source:" + pass + "@127.0.0.1:" + std::to_string(node.port) + mount});
        return child.start(args, file("encoder-" + name + ".log"));
    }

    // A tone as a file, for the encoders that read one.
    std::string makeTone(const std::string& name, const std::string& format, int seconds)
    {
        std::string path = file(name);
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                         "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
        if (format == "mp3")
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"});
        else
            args.insert(args.end(), {"-c:a", "libvorbis", "-q:a", "2", "-f", "ogg"});
        args.push_back(path);
        EXPECT_EQ(runProgram(args, path + ".log"), 0) << readFile(path + ".log");
        return path;
    }

    // ffmpeg as a player: decodes `seconds` of the stream at that URL.
    Decoded play(const std::string& streamURL, double seconds, bool icy = true)
    {
        std::string out = file("played-" + std::to_string(played++) + ".raw");
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
        if (!icy) args.insert(args.end(), {"-icy", "0"});
        args.insert(args.end(), {"-t", std::to_string(seconds), "-i", streamURL, "-f", "s16le", "-ac", "1", "-ar",
                                 "8000", out});
        Decoded d;
        d.status = runProgram(args, out + ".log", 40s);
        d.log = readFile(out + ".log");
        std::string bytes = readFile(out);
        d.samples.resize(bytes.size() / 2);
        if (!d.samples.empty()) std::memcpy(d.samples.data(), bytes.data(), d.samples.size() * 2);
        return d;
    }

    // A hand-made encoder: sends its greeting, gives what the node answered.
    int connectEncoder(uint16_t port, const std::string& greeting)
    {
        int fd = connectLoopback(port);
        if (fd >= 0) sendText(fd, greeting);
        return fd;
    }

    NodeProcess node{std::string("[Privacy]\r\npassword = ") + password + "\r\n[Broadcast]\r\nbroadcastID = " +
                     broadcastId + "\r\n"};
    ChildProcess encoder;
    ChildProcess encoder2;
    int played = 0;
};

TEST_F(Broadcast, FfmpegMp3SourceReachesPlayersDirectlyAndThroughThePlaylist)
{
    ASSERT_TRUE(startFfmpegSource(encoder, "mp3", "/e2e.mp3", "E2E Mp3", 40));
    ASSERT_TRUE(waitForLog("[DBUG] Incoming source: E2E Mp3 : MP3")) << node.log();
    // The node answers an encoder before it sets the channel up.
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: E2E Mp3\n")) << node.log();
    EXPECT_TRUE(waitForLog("[DBUG] ICY client to /e2e.mp3"));
    EXPECT_TRUE(waitForLog("[DBUG] ICY Authorization\n"));
    const std::string id = channelIdFor(broadcastId, "E2E Mp3", "/e2e.mp3");

    // ffmpeg asks for ICY metadata by default, so this is the metadata stream.
    Decoded withMeta = play(url("/stream/" + id + ".mp3"), 2);
    EXPECT_EQ(withMeta.status, 0) << withMeta.log;
    EXPECT_TRUE(withMeta.isTone(1.5)) << withMeta.samples.size();
    EXPECT_TRUE(waitForLog("Starting Raw Meta stream: E2E Mp3 (metaint: 8192)"));

    Decoded plain = play(url("/stream/" + id + ".mp3"), 2, false);
    EXPECT_EQ(plain.status, 0) << plain.log;
    EXPECT_TRUE(plain.isTone(1.5));

    // The playlist names the stream under the address the player reached.
    std::string answer = askNode(node.port, "GET /pls/" + id + ".pls HTTP/1.0\r\nHost: x\r\n\r\n", 10s);
    ASSERT_NE(answer.find("Content-Type: audio/x-mpegurl\r\n"), std::string::npos) << answer;
    std::string entry = answer.substr(answer.find("\r\n\r\n") + 4);
    entry = entry.substr(0, entry.find("\r\n"));
    EXPECT_EQ(entry, url("/stream/" + id + ".mp3"));
    Decoded fromPlaylist = play(entry, 1);
    EXPECT_EQ(fromPlaylist.status, 0) << fromPlaylist.log;
    EXPECT_TRUE(fromPlaylist.isTone(0.8));
}

TEST_F(Broadcast, FfmpegOggSourceReachesAPlayer)
{
    ASSERT_TRUE(startFfmpegSource(encoder, "ogg", "/e2e.ogg", "E2E Ogg", 40));
    ASSERT_TRUE(waitForLog("[DBUG] Incoming source: E2E Ogg : OGG")) << node.log();
    ASSERT_TRUE(waitForLog("Got Vorbis headers at ")) << node.log();
    Decoded d = play(url("/stream/" + channelIdFor(broadcastId, "E2E Ogg", "/e2e.ogg") + ".ogg"), 2);
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.isTone(1.5)) << d.samples.size();
}

TEST_F(Broadcast, EzstreamSourceReachesAPlayer)
{
    ASSERT_TRUE(programAvailable("ezstream")) << "ezstream is missing: run scripts/install-deps.sh test";
    std::string tone = makeTone("tone.ogg", "ogg", 30);
    std::string config = file("ezstream.xml");
    {
        std::ofstream xml(config);
        xml << "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>"
            << node.port << "</port><password>" << password << "</password><tls>None</tls></server></servers>"
            << "<streams><stream><mountpoint>/ez.ogg</mountpoint><format>Ogg</format>"
            << "<stream_name>E2E Ezstream</stream_name></stream></streams>"
            << "<intakes><intake><type>file</type><filename>" << tone << "</filename></intake></intakes>"
            << "</ezstream>\n";
    }
    ::chmod(config.c_str(), 0600);
    ASSERT_TRUE(encoder.start({"ezstream", "-c", config}, file("ezstream.log")));

    // The source client tries without credentials first and is told to send them.
    ASSERT_TRUE(waitForLog("[DBUG] Incoming source: E2E Ezstream : OGG")) << node.log() << readFile(file("ezstream.log"));
    EXPECT_TRUE(waitForLog("[EROR] Incoming HTTP error: HTTP/1.0 401 Unauthorized"));
    ASSERT_TRUE(waitForLog("Got Vorbis headers at "));
    Decoded d = play(url("/stream/" + channelIdFor(broadcastId, "E2E Ezstream", "/ez.ogg") + ".ogg"), 2);
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.isTone(1.5)) << d.samples.size();
}

TEST_F(Broadcast, ShoutcastEncoderSetsTheTitleThatMetadataReadersSee)
{
    std::string audio = readFile(makeTone("tone.mp3", "mp3", 12));
    ASSERT_GT(audio.size(), 150000u);

    // The Shoutcast handshake on the broadcast port.
    int enc = connectEncoder(uint16_t(node.port + 1), std::string(password) + "\r\n");
    ASSERT_GE(enc, 0);
    EXPECT_EQ(readHead(enc, in(10s)), "OK2\r\nicy-caps:11\r\n\r\n");
    sendText(enc, "icy-name:E2E Shout\r\nicy-genre:E2E\r\nicy-br:128\r\nicy-pub:0\r\n\r\n");
    EXPECT_EQ(readBytes(enc, 4, in(10s)), "OK\r\n");
    ASSERT_TRUE(waitForLog("[DBUG] Incoming source: E2E Shout : MP3")) << node.log();
    ASSERT_TRUE(sendText(enc, audio.substr(0, audio.size() / 2)));
    // Titles count for channels already broadcasting, as they are while an encoder streams.
    ASSERT_TRUE(waitForLog("is MP3 - meta: 0")) << node.log();

    // The title as a Shoutcast encoder sends it, on the first port; answered, so it is not sent again.
    std::string update = "GET /admin.cgi?pass=" + std::string(password) +
                         "&mode=updinfo&song=First%20Title HTTP/1.0\r\nUser-Agent: E2E\r\n\r\n";
    EXPECT_EQ(askNode(node.port, update, 10s), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(waitForLog("Shoutcast update: First%20Title")) << node.log();

    const std::string id = channelIdFor(broadcastId, "E2E Shout", "", 128);
    int player = connectLoopback(node.port);
    ASSERT_GE(player, 0);
    sendText(player, "GET /stream/" + id + ".mp3 HTTP/1.0\r\nIcy-MetaData: 1\r\nUser-Agent: E2E\r\n\r\n");
    std::string head = readHead(player, in(15s));
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("icy-metaint:8192\r\n"), std::string::npos);
    EXPECT_NE(head.find("icy-name:E2E Shout\r\n"), std::string::npos);
    EXPECT_NE(head.find("x-velmoray-channelid: " + id + "\r\n"), std::string::npos);

    // Reads metadata blocks until one carries the wanted title.
    auto awaitTitle = [&](const std::string& title) {
        auto deadline = in(20s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readBytes(player, 8192, deadline).size() != 8192) return false;
            std::string length = readBytes(player, 1, deadline);
            if (length.size() != 1) return false;
            std::string meta = readBytes(player, size_t(uint8_t(length[0])) * 16, deadline);
            if (meta.find("StreamTitle='" + title + "';") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(awaitTitle("First Title"));

    // A new title reaches the listener at a later block.
    update = "GET /admin.cgi?pass=" + std::string(password) + "&mode=updinfo&song=Second%20Title HTTP/1.0\r\n\r\n";
    EXPECT_EQ(askNode(node.port, update, 10s), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(sendText(enc, audio.substr(audio.size() / 2)));
    EXPECT_TRUE(awaitTitle("Second Title"));
    ::close(player);

    Decoded d = play(url("/stream/" + id + ".mp3"), 1);
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.isTone(0.8));
    ::close(enc);
}

TEST_F(Broadcast, IceOneEncoderWithItsPasswordHeader)
{
    std::string audio = readFile(makeTone("tone.mp3", "mp3", 8));
    int enc = connectEncoder(node.port, "SOURCE /ice ICE/1.0\r\nice-password: " + std::string(password) +
                                            "\r\nice-name: E2E Ice\r\ncontent-type: audio/mpeg\r\n\r\n");
    ASSERT_GE(enc, 0);
    EXPECT_EQ(readBytes(enc, 4, in(10s)), "OK\r\n");
    ASSERT_TRUE(sendText(enc, audio));
    EXPECT_TRUE(waitForLog("[DBUG] ICE 1.0 client to /ice "));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: E2E Ice\n")) << node.log();
    EXPECT_TRUE(waitForLog("[DBUG] ICY ice-password\n"));
    Decoded d = play(url("/stream/" + channelIdFor(broadcastId, "E2E Ice", "/ice ") + ".mp3"), 1, false);
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.isTone(0.8));
    ::close(enc);
}

TEST_F(Broadcast, BadEncodersAndPlayersDisturbOnlyThemselves)
{
    ASSERT_TRUE(startFfmpegSource(encoder, "mp3", "/good.mp3", "Good", 60));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Good\n")) << node.log();
    const std::string good = url("/stream/" + channelIdFor(broadcastId, "Good", "/good.mp3") + ".mp3");

    // A wrong password: ffmpeg gives up, the node answers 401.
    ASSERT_TRUE(startFfmpegSource(encoder2, "mp3", "/bad.mp3", "Bad", 5, "wrong"));
    int status = encoder2.wait(20s);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(waitForLog("[EROR] Incoming HTTP error: HTTP/1.0 401 Unauthorized"));
    EXPECT_EQ(node.log().find("Incoming source: Bad"), std::string::npos);

    // Headers cut off by a hang-up.
    int before = countInLog("[EROR] Incoming Connect error: ");
    int cut = connectEncoder(node.port, "SOURCE /cut ICE/1.0\r\nice-password: " + std::string(password) +
                                            "\r\nice-name: Cut\r\nice-gen");
    ::close(cut);
    EXPECT_TRUE(waitUntil([&] { return countInLog("[EROR] Incoming Connect error: ") > before; }, 15s));

    // An encoder that vanishes mid-stream ends its own channel only.
    int stopped = countInLog(" stopped\n");
    int drop = connectEncoder(uint16_t(node.port + 1), std::string(password) + "\r\n");
    readHead(drop, in(10s));
    sendText(drop, "icy-name:Drop\r\n\r\n");
    EXPECT_EQ(readBytes(drop, 4, in(10s)), "OK\r\n");
    sendText(drop, std::string(20000, '\xff'));
    ::close(drop);
    EXPECT_TRUE(waitUntil([&] { return countInLog(" stopped\n") > stopped; }, 15s)) << node.log();

    // Players that ask and vanish, more of them than the node has slots.
    for (int i = 0; i < 40; ++i) {
        int fd = connectLoopback(node.port);
        if (i % 2) sendText(fd, "GET /stream/" + channelIdFor(broadcastId, "Good", "/good.mp3") + ".mp3 HTTP/1.0\r\n\r\n");
        ::close(fd);
    }

    // A player that stops reading: once the connection holds all the kernel
    // will queue, its stream times out, while others play on. A source much
    // faster than real time fills the connection in a moment.
    std::string audio = readFile(makeTone("tone.mp3", "mp3", 12));
    int fast = connectEncoder(node.port, "SOURCE /fast ICE/1.0\r\nice-password: " + std::string(password) +
                                             "\r\nice-name: Fast\r\ncontent-type: audio/mpeg\r\n\r\n");
    EXPECT_EQ(readBytes(fast, 4, in(10s)), "OK\r\n");
    ASSERT_TRUE(sendText(fast, audio));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Fast\n")) << node.log();
    int slow = connectWithSmallWindow(node.port);
    ASSERT_GE(slow, 0);
    int timeouts = countInLog("[EROR] Stream channel: Timeout");
    sendText(slow, "GET /stream/" + channelIdFor(broadcastId, "Fast", "/fast ") + ".mp3 HTTP/1.0\r\n\r\n");
    auto slowStarted = [&] {
        std::istringstream lines(node.log());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[DBUG] Starting Raw stream at ", 0) == 0 && line.size() > 6 &&
                line.compare(line.size() - 6, 6, ": Fast") == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(slowStarted, 20s)) << node.log();
    timeval sendLimit{1, 0};
    ::setsockopt(fast, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding && sendText(fast, audio)) {
        }
    });

    Decoded meanwhile = play(good, 2, false);
    EXPECT_EQ(meanwhile.status, 0) << meanwhile.log;
    EXPECT_TRUE(meanwhile.isTone(1.5));
    EXPECT_TRUE(waitUntil([&] { return countInLog("[EROR] Stream channel: Timeout") > timeouts; }, 30s))
        << node.log();
    flooding = false;
    flood.join();
    ::close(slow);
    ::close(fast);

    // The good channel never noticed.
    Decoded after = play(good, 1);
    EXPECT_EQ(after.status, 0) << after.log;
    EXPECT_TRUE(after.isTone(0.8));
    EXPECT_TRUE(encoder.running());
    EXPECT_EQ(countInLog("Ch.1 stopped"), 0) << node.log();
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
