// The source clients and players people bring from Icecast, run for real
// against the executable: ffmpeg's default PUT mode with MP3, AAC and Opus,
// ezstream and liquidsoap sending titles to /admin/metadata, darkice reading a
// sound card, ices2 with Vorbis comments, libshout's Shoutcast mode; ffprobe,
// ffplay, mpv, VLC and Chromium playing the encoder's mount and showing its titles.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

// Each test runs real source programs against one node and checks the outcome in the node's log,
// in its raw HTTP answers and in what real players decode or print. The usual path is to start a
// source, wait for the log line that shows its channel or title has arrived, then connect players
// to the mount or stream address. Programs that end by themselves are judged by status and output,
// while those left running are fixture members which TearDown stops. This password goes into the
// node's settings and the clients' logins, and TearDown searches the log for it, so it must be
// text that no ordinary log line contains.
const char* const password = "e2e-h4ckme";

// The stream closes when the function returns, so the file is complete before the program that
// reads it is started.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The response headers a player gets for path, read from a connection the node keeps open.
std::string responseHead(uint16_t port, const std::string& path)
{
    std::string answer = askNode(port, "GET " + path + " HTTP/1.0\r\nUser-Agent: E2E\r\n\r\n", 2s);
    // The +2 keeps the line end of the last header, so a search for "\r\nName: value\r\n" can
    // match that one too. Without a blank line in the answer, find gives npos, the sum wraps to 1
    // and a single character is left, which makes the header checks fail.
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
}

class SourceClients : public ::testing::Test {
protected:
    // Writing to a socket whose other end has closed raises SIGPIPE, which by default would kill
    // the whole test program. Ignored, it becomes an ordinary write error.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // The test command installs these; a missing one is a failure, not a skip.
        for (const char* program : {"ffmpeg", "ffprobe"})
            ASSERT_TRUE(programAvailable(program)) << program << " is missing: run scripts/install-deps.sh test";
        // A fatal failure in SetUp skips the test body but not TearDown, so the children may be
        // stopped there without ever having been started.
        ASSERT_TRUE(node.start()) << node.log();
    }

    void TearDown() override
    {
        // Tests use different subsets of these children, so stop() is also called on idle ones.
        // The clients are stopped before the log is searched, which lets the check cover what the
        // node logged during the whole test.
        for (ChildProcess* c : {&source, &source2, &source3, &helper, &player}) c->stop();
        EXPECT_FALSE(contains(node.log(), password)) << "a password was logged";
    }

    // The ASSERT macros leave a function with a plain return, so a helper that uses them must
    // return void. The first missing program ends the loop and is recorded as a failure of the
    // running test.
    void requirePrograms(std::initializer_list<const char*> programs)
    {
        for (const char* program : programs)
            ASSERT_TRUE(programAvailable(program)) << program << " is missing: run scripts/install-deps.sh test";
    }

    std::string url(const std::string& path, const char* scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(node.port) + path;
    }
    // Logs, configurations and recordings share the node's directory, so names must differ within
    // one test.
    std::string file(const std::string& name) const { return node.dir + "/" + name; }

    // Each poll searches the whole log from its start, so a line written before the call counts as
    // well. Ending the text with "\n" demands that the line stops there: "Channel started: Put
    // Mp3\n" does not match a longer name.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        return waitUntil([&] { return contains(node.log(), text); }, limit);
    }

    // ffmpeg as a source client in its default mode (HTTP PUT): a tone in real time.
    // speed: how many times real time it sends.
    bool startFfmpegSource(ChildProcess& child, const std::string& codec, const std::string& mount,
                           const std::string& name, int seconds = 30, const std::string& pass = password,
                           int speed = 1)
    {
        // The read rate keeps ffmpeg from encoding the tone as fast as it can and leaving before a
        // player connects. The source lives for about seconds / speed: 600 s of tone at speed 40
        // lasts 15 s.
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-readrate",
                                         std::to_string(speed),
                                         "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
        // A codec name not listed here falls through to Opus. Vorbis and Opus both travel in Ogg
        // but announce different content types, which lets tests see whether the node passes on
        // what the encoder said. AAC goes out as ADTS, where each frame has its own header, so a
        // player can join midway.
        if (codec == "mp3")
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-content_type", "audio/mpeg"});
        else if (codec == "vorbis")
            args.insert(args.end(), {"-c:a", "libvorbis", "-q:a", "2", "-f", "ogg", "-content_type", "application/ogg"});
        else if (codec == "aac")
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", "-f", "adts", "-content_type", "audio/aac"});
        else
            args.insert(args.end(), {"-c:a", "libopus", "-b:a", "64k", "-f", "ogg", "-content_type", "audio/ogg"});
        // ffmpeg applies options to the output named after them, so the address comes last. The
        // password is part of that address, and a caller can pass a wrong one to test the refusal.
        args.insert(args.end(), {"-ice_name", name, "-ice_genre", "E2E",
                                 "icecast://source:" + pass + "@127.0.0.1:" +
                                     std::to_string(node.port) + mount});
        // The result speaks for the start of the program, not for a successful login, so callers
        // wait for the node's log next. The log file takes the channel name, as in
        // "source-Bad.log", so two sources in one test need different names.
        return child.start(args, file("source-" + name + ".log"));
    }

    // A tone as a file with these tags, for the clients that play files.
    std::string makeTone(const std::string& name, int seconds, const std::string& artist, const std::string& title)
    {
        std::string path = file(name);
        // The extension picks the encoder here and the container in ffmpeg. The length test comes
        // first because size() - 4 would wrap around on a shorter path.
        bool ogg = path.size() > 4 && path.compare(path.size() - 4, 4, ".ogg") == 0;
        std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                         "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)};
        if (ogg)
            args.insert(args.end(), {"-c:a", "libvorbis", "-q:a", "2"});
        else
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
        // The tags end up in the file itself, where the source clients find the artist and title
        // they announce.
        args.insert(args.end(), {"-metadata", "artist=" + artist, "-metadata", "title=" + title, path});
        // Unlike the live sources, this run is waited for, since the client that plays the file
        // needs it whole.
        EXPECT_EQ(runProgram(args, path + ".log"), 0) << readFile(path + ".log");
        return path;
    }

    // ffmpeg as a player: `seconds` of the stream must decode to a loud tone.
    void expectTone(const std::string& streamURL, double seconds)
    {
        std::string out = file("played-" + std::to_string(played++) + ".raw");
        // Placed before -i, -t limits how much is read from the input, so ffmpeg ends by itself on
        // a stream that has no end. The 40 s limit is for a stream that stalls.
        int status = runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-t",
                                 std::to_string(seconds), "-i", streamURL, "-f", "s16le", "-ac", "1", "-ar", "8000", out},
                                out + ".log", 40s);
        std::string bytes = readFile(out);
        // Two bytes make one sample, and an odd last byte is dropped. The copy takes the bytes in
        // the host's order, which matches s16le on a little-endian machine.
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        double energy = 0;
        for (int16_t s : samples) energy += double(s) * s;
        // A quarter of the time may be missing: for 2 s, 8000 * 2 * 0.75 = 12000 samples are
        // enough. The mean square must exceed 250000, an RMS of 500 on a scale that ends at 32767,
        // so silence fails. With no samples the size test fails first and the division is not
        // reached.
        bool tone = samples.size() >= size_t(8000 * seconds * 0.75) && energy / double(samples.size()) > 500.0 * 500.0;
        EXPECT_TRUE(status == 0 && tone) << streamURL << ": status " << status << ", " << samples.size()
                                         << " samples\n" << readFile(out + ".log");
    }

    // ffprobe as a player: what it says of the stream's codec and tags.
    std::string probe(const std::string& streamURL)
    {
        std::string out = file("probe-" + std::to_string(played++) + ".txt");
        // The compact format writes key=value pairs, with tags as "tag:StreamTitle=...", which is
        // the form the tests search for. Both stream and format tags are requested because Ogg
        // comments belong to the stream and ICY titles to the format. The exit status is not
        // looked at; a failed probe shows up as missing text.
        runProgram({"ffprobe", "-hide_banner", "-v", "error", "-show_entries", "stream=codec_name:stream_tags:format_tags", "-of",
                    "compact", streamURL},
                   out, 20s);
        return readFile(out);
    }

    // The bitrate the status report gives the channel of that name; -1 when it lists none such.
    int channelBitrate(const std::string& name)
    {
        std::string escaped;
        for (char c : name) escaped += c == ' ' ? std::string("&#x20;") : std::string(1, c);
        const std::string status = askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
        const size_t at = status.find("<channel name=\"" + escaped + "\"");
        if (at == std::string::npos) return -1;
        const size_t rate = status.find(" bitrate=\"", at);
        return rate == std::string::npos ? -1 : std::atoi(status.c_str() + rate + 10);
    }

    // The track title the status report gives the channel of that name.
    std::string trackTitle(const std::string& name)
    {
        std::string escaped;
        for (char c : name) escaped += c == ' ' ? std::string("&#x20;") : std::string(1, c);
        const std::string status = askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
        const size_t at = status.find("<channel name=\"" + escaped + "\"");
        const size_t title = at == std::string::npos ? at : status.find("<track title=\"", at);
        if (title == std::string::npos) return "<no channel " + name + ">";
        const size_t from = title + 14;
        return status.substr(from, status.find('"', from) - from);
    }

    // Waits until a running program's output file shows text.
    bool waitForOutput(const std::string& path, const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        // For programs that are still running, whose output file grows while it is polled.
        return waitUntil([&] { return contains(readFile(path), text); }, limit);
    }

    // Declared before the children and therefore destroyed after them, since members are destroyed
    // in reverse order. It is configured here but runs from SetUp on.
    NodeProcess node{std::string("[Server]\r\nforceIP = 127.0.0.1\r\n[Privacy]\r\npassword = ") + password + "\r\n"};
    // The children are members so that TearDown reaches them even when an ASSERT leaves a test
    // early. A new one must be added to the list there.
    ChildProcess source;
    ChildProcess source2;
    ChildProcess source3;
    ChildProcess helper;
    ChildProcess player;
    // Numbers the output files of expectTone and probe together, so that repeated calls on one
    // stream do not overwrite each other.
    int played = 0;
};

TEST_F(SourceClients, FfmpegDefaultModePublishesWithPutAndPlayersAskForItsMount)
{
    ASSERT_TRUE(startFfmpegSource(source, "mp3", "/live.mp3", "Put Mp3"));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Put Mp3\n")) << node.log();
    EXPECT_TRUE(waitForLog("[DBUG] PUT client to /live.mp3\n"));
    EXPECT_TRUE(waitForLog("[DBUG] ICY Authorization\n"));

    expectTone(url("/live.mp3"), 2);
    // ffmpeg names no bitrate: the MP3 frames carry it.
    EXPECT_EQ(channelBitrate("Put Mp3"), 128);
    std::string head = responseHead(node.port, "/live.mp3");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_TRUE(contains(head, "\r\nContent-Type: audio/mpeg\r\n")) << head;
    EXPECT_TRUE(contains(probe(url("/live.mp3?player=1")), "codec_name=mp3"));
    // Only the mount itself names the channel; other mounts are not found.
    EXPECT_EQ(askNode(node.port, "GET /live HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
    EXPECT_EQ(askNode(node.port, "GET /live.mp3/x HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
    EXPECT_TRUE(source.running());

    // A wrong password: told so before it may send, and ffmpeg gives up.
    ASSERT_TRUE(startFfmpegSource(source2, "mp3", "/bad.mp3", "Bad", 5, "wrong"));
    int status = source2.wait(20s);
    EXPECT_NE(status, -1) << "still running";
    EXPECT_NE(status, 0);
    EXPECT_TRUE(contains(readFile(file("source-Bad.log")), "401 Unauthorized")) << readFile(file("source-Bad.log"));
    EXPECT_FALSE(contains(node.log(), "Incoming source: Bad"));
}

// The DATA payloads of a "VMRY" packet stream, joined.
std::string packetStreamData(const std::string& bytes)
{
    std::string data;
    size_t at = 4;
    while (at + 8 <= bytes.size()) {
        const size_t length = uint8_t(bytes[at + 4]) | size_t(uint8_t(bytes[at + 5])) << 8;
        if (at + 8 + length > bytes.size()) break;
        if (bytes.compare(at, 4, "DATA") == 0) data += bytes.substr(at + 8, length);
        at += 8 + length;
    }
    return data;
}

// A new player gets a few seconds of the stream at once (playerBacklog, 8 s
// of a 128 kbit/s MP3 by default), not the half minute the ring holds; a
// relaying node still gets all of it. The encoder is paused once the ring
// holds enough, so what each client gets can be counted exactly.
TEST_F(SourceClients, NewPlayersStartAFewSecondsBehindLiveAndRelaysGetTheWholeBacklog)
{
    ASSERT_TRUE(startFfmpegSource(source, "mp3", "/behind.mp3", "Behind", 60, password, 4));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Behind\n")) << node.log();
    // The first player follows from the channel's start.
    const std::string first = file("first.mp3");
    // Unbuffered, so its file holds every byte it got.
    ASSERT_TRUE(player.start({"curl", "-sS", "-N", "-o", first, url("/behind.mp3")}, file("first.log")));
    ASSERT_TRUE(waitUntil([&] { return readFile(first).size() >= 14 * 16000; }, 30s)) << readFile(first).size();
    ::kill(source.pid, SIGSTOP);  // its connection stays open, nothing more arrives
    size_t settled = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            size_t now = readFile(first).size();
            if (now != settled) {
                settled = now;
                return false;
            }
            std::this_thread::sleep_for(1500ms);
            return readFile(first).size() == settled;
        },
        20s));
    const std::string followed = readFile(first);

    const std::string second = file("second.mp3");
    runProgram({"curl", "-sS", "--max-time", "3", "-o", second, url("/behind.mp3")}, second + ".log", 20s);
    const std::string joined = readFile(second);
    EXPECT_GE(joined.size(), 8u * 16000) << "eight seconds at 128 kbit/s";
    EXPECT_LT(joined.size(), 8u * 16000 + 2 * 16384) << "at most one packet more, and the one being filled";
    EXPECT_TRUE(followed.ends_with(joined)) << "the newest bytes, from a packet boundary: " << joined.size() << " of "
                                            << followed.size() << ", found at " << followed.find(joined.substr(0, 64));

    const std::string relayed = file("relayed.bin");
    runProgram({"curl", "-sS", "--max-time", "3", "-o", relayed, url("/channel/Behind")}, relayed + ".log", 20s);
    // Whole packets only: the one being filled is not among them.
    const std::string relayedData = packetStreamData(readFile(relayed));
    EXPECT_GT(relayedData.size() + 16384, followed.size());
    EXPECT_TRUE(followed.starts_with(relayedData)) << relayedData.size() << " of " << followed.size();
    ::kill(source.pid, SIGCONT);
}

// When an encoder leaves, its players' connections end within seconds, or,
// where its mount has a fallback, they go on with the fallback's stream: ffmpeg
// as a player decodes the tone right through the move.
TEST_F(SourceClients, PlayersOfAnEncoderThatLeavesEndOrMoveToTheMountsFallback)
{
    std::ofstream(node.settingsFile(), std::ios::app) << "[Mount]\r\nmount = /moving.mp3\r\nfallback = /backup.mp3\r\n[End]\r\n";
    ::kill(node.pidOf(), SIGHUP);
    ASSERT_TRUE(waitForLog("Settings read again from ")) << node.log();

    ASSERT_TRUE(startFfmpegSource(source, "mp3", "/backup.mp3", "Backup", 60));
    ASSERT_TRUE(startFfmpegSource(source2, "mp3", "/moving.mp3", "Moving", 4));
    ASSERT_TRUE(startFfmpegSource(source3, "mp3", "/alone.mp3", "Alone", 4));
    for (const char* name : {"Backup", "Moving", "Alone"})
        ASSERT_TRUE(waitForLog(std::string("[CHAN] Channel started: ") + name + "\n")) << node.log();

    // A player of the mount without a fallback: its connection ends soon after its encoder's.
    const std::string alone = file("alone.mp3");
    ASSERT_TRUE(player.start({"curl", "-sS", "-N", "-o", alone, url("/alone.mp3")}, file("alone.log")));
    // Twelve seconds of tone from a mount whose own encoder sends four.
    expectTone(url("/moving.mp3"), 12);
    EXPECT_TRUE(contains(node.log(), "Stream moved from /moving.mp3 to fallback /backup.mp3")) << node.log();

    EXPECT_NE(source3.wait(20s), -1) << "the encoder of /alone.mp3 sends four seconds";
    EXPECT_NE(player.wait(10s), -1) << "the player of /alone.mp3 still waits";
    EXPECT_GT(readFile(alone).size(), 16000u);
    // The mount nobody publishes any more is not found, as curl and monitoring see it.
    EXPECT_EQ(askNode(node.port, "GET /alone.mp3 HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
    const std::string code = file("code.txt");
    runProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url("/alone.mp3")}, code, 20s);
    EXPECT_EQ(readFile(code), "404");
}

TEST_F(SourceClients, AacAndOpusSourcesReachPlayersWithTheirContentType)
{
    ASSERT_TRUE(startFfmpegSource(source, "aac", "/live.aac", "Put Aac"));
    ASSERT_TRUE(startFfmpegSource(source2, "opus", "/live.opus", "Put Opus"));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Put Aac\n")) << node.log();
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Put Opus\n")) << node.log();
    EXPECT_TRUE(waitForLog("[DBUG] Incoming source: Put Aac : UNKNOWN\n"));

    EXPECT_TRUE(contains(responseHead(node.port, "/live.aac"), "\r\nContent-Type: audio/aac\r\n"));
    // ffmpeg names no bitrate: the AAC frames carry it.
    EXPECT_TRUE(waitUntil([&] { return channelBitrate("Put Aac") == 64; })) << channelBitrate("Put Aac");
    EXPECT_TRUE(contains(responseHead(node.port, "/live.aac"), "\r\nx-audiocast-bitrate: 64\r\n"));
    EXPECT_TRUE(contains(responseHead(node.port, "/live.opus"), "\r\nContent-Type: audio/ogg\r\n"));
    EXPECT_TRUE(contains(probe(url("/live.aac")), "codec_name=aac"));
    EXPECT_TRUE(contains(probe(url("/live.opus")), "codec_name=opus"));
    expectTone(url("/live.aac"), 2);
    expectTone(url("/live.opus"), 2);
    // Opus is read as Ogg: its two header pages stay at hand for a player
    // that comes long after they went by, here some hundred packets later.
    EXPECT_TRUE(node.logged("[DBUG] Incoming source: Put Opus : OGG"));
    ASSERT_TRUE(startFfmpegSource(helper, "opus", "/fast.opus", "Fast Opus", 600, password, 40));
    ASSERT_TRUE(waitForLog("[CHAN] Got Opus headers at ")) << node.log();
    std::this_thread::sleep_for(4s);  // 160 s of audio, one page of about a second each
    EXPECT_TRUE(contains(probe(url("/fast.opus")), "codec_name=opus"));
    expectTone(url("/fast.opus"), 2);
}

TEST_F(SourceClients, EzstreamMp3TitlesReachFfprobeFfplayAndMpv)
{
    requirePrograms({"ezstream", "ffplay", "mpv"});
    std::string tone = makeTone("tone.mp3", 20, "Ez Artist", "Ez Title");
    std::string config = file("ezstream.xml");
    writeFile(config, "<ezstream><servers><server><protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>" +
                          std::to_string(node.port) + "</port><password>" + password +
                          "</password><tls>None</tls></server></servers>"
                          "<streams><stream><mountpoint>/ez.mp3</mountpoint><format>MP3</format>"
                          "<stream_name>E2E Ezstream</stream_name></stream></streams>"
                          "<intakes><intake><type>file</type><filename>" +
                          tone + "</filename></intake></intakes></ezstream>\n");
    ::chmod(config.c_str(), 0600);
    ASSERT_TRUE(source.start({"ezstream", "-c", config}, file("ezstream.log")));

    // libshout asks without credentials first and is told to send them.
    ASSERT_TRUE(waitForLog("Icecast update: Ez%20Artist%20-%20Ez%20Title\n"))
        << node.log() << readFile(file("ezstream.log"));
    // The error line names the client and the path, never the query with its password.
    EXPECT_GE(node.countLoggedMatching(
                  R"(\[EROR\] Incoming HTTP error: HTTP/1\.0 401 Unauthorized \(client 127\.0\.0\.1:\d+, GET /admin/metadata\))"),
              1)
        << node.log();
    EXPECT_TRUE(contains(probe(url("/ez.mp3")), "tag:StreamTitle=Ez Artist - Ez Title"));
    expectTone(url("/ez.mp3"), 1);
    EXPECT_EQ(channelBitrate("E2E Ezstream"), 128) << "from the frames: ezstream names none";

    // ffplay runs until it is stopped; it shows the title as it starts.
    std::string ffplayLog = file("ffplay.log");
    ASSERT_TRUE(player.start({"env", "SDL_AUDIODRIVER=dummy", "ffplay", "-hide_banner", "-nodisp", "-autoexit", "-t",
                              "2", url("/ez.mp3")},
                             ffplayLog));
    EXPECT_TRUE(waitForOutput(ffplayLog, "StreamTitle     : Ez Artist - Ez Title")) << readFile(ffplayLog);
    player.stop();

    std::string mpvLog = file("mpv.log");
    EXPECT_EQ(runProgram({"mpv", "--no-config", "--ao=null", "--vo=null", "--length=2", "--msg-level=all=info",
                          url("/ez.mp3")},
                         mpvLog, 30s),
              0)
        << readFile(mpvLog);
    EXPECT_TRUE(contains(readFile(mpvLog), "icy-title: Ez Artist - Ez Title")) << readFile(mpvLog);
    EXPECT_TRUE(contains(readFile(mpvLog), "AO: [null]")) << readFile(mpvLog);
}

TEST_F(SourceClients, EzstreamInShoutcastModeSetsTitlesThroughAdminCgi)
{
    requirePrograms({"ezstream"});
    std::string tone = makeTone("tone.mp3", 20, "Icy Artist", "Icy Title");
    std::string config = file("ezstream-icy.xml");
    // libshout's Shoutcast mode sends its stream to the port after the one named.
    writeFile(config, "<ezstream><servers><server><protocol>ICY</protocol><hostname>127.0.0.1</hostname><port>" +
                          std::to_string(node.port) + "</port><password>" + password +
                          "</password><tls>None</tls></server></servers>"
                          "<streams><stream><mountpoint>/icy.mp3</mountpoint><format>MP3</format><stream_name>E2E Icy</stream_name>"
                          "</stream></streams>"
                          "<intakes><intake><type>file</type><filename>" +
                          tone + "</filename></intake></intakes></ezstream>\n");
    ::chmod(config.c_str(), 0600);
    // Another encoder's channel, from another address: the update names no
    // mount, and must not retitle it.
    const int other = connectLoopbackFrom(ipOf(127, 0, 0, 3), node.port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendText(other, std::string("SOURCE /other ICE/1.0\r\nice-password: ") + password +
                                    "\r\nice-name: Other\r\ncontent-type: audio/mpeg\r\n\r\n" +
                                    readFile(makeTone("other.mp3", 3, "Other Artist", "Other Title"))));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: Other\n")) << node.log();

    ASSERT_TRUE(source.start({"ezstream", "-c", config}, file("ezstream-icy.log")));
    ASSERT_TRUE(waitForLog("[DBUG] Incoming source: E2E Icy : MP3\n")) << node.log() << readFile(file("ezstream-icy.log"));
    // It names the artist and title apart, not a song.
    ASSERT_TRUE(waitForLog("Shoutcast update: Icy%20Artist%20-%20Icy%20Title\n")) << node.log();
    EXPECT_EQ(trackTitle("E2E Icy"), "Icy&#x20;Artist&#x20;&#x2D;&#x20;Icy&#x20;Title");
    EXPECT_EQ(trackTitle("Other"), "");
    ::close(other);

    std::string status = askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
    size_t at = status.find(" id=\"", status.find("<channel name=\"E2E&#x20;Icy\""));
    ASSERT_NE(at, std::string::npos) << status;
    std::string stream = url("/stream/" + status.substr(at + 5, 32) + ".mp3");
    EXPECT_TRUE(contains(probe(stream), "tag:StreamTitle=Icy Artist - Icy Title"));
    expectTone(stream, 1);
}

TEST_F(SourceClients, LiquidsoapMp3TitlesReachVlc)
{
    requirePrograms({"liquidsoap", "cvlc"});
    std::string tone = makeTone("tone.mp3", 20, "Liq Artist", "Liq Title");
    std::string script = file("source.liq");
    // output.icecast wants a source that cannot fail, and mksafe turns the file source into one by
    // filling gaps with silence. Running as root has to be allowed explicitly.
    writeFile(script, "settings.init.allow_root.set(true)\n"
                      "settings.log.stdout.set(true)\n"
                      "s = mksafe(single(\"" + tone + "\"))\n"
                      "output.icecast(%mp3(bitrate=128), host=\"127.0.0.1\", port=" + std::to_string(node.port) +
                          ", password=\"" + password + "\", mount=\"/liq.mp3\", name=\"E2E Liquidsoap\", s)\n");
    ASSERT_TRUE(source.start({"liquidsoap", script}, file("liquidsoap.log")));
    // Liquidsoap checks its whole script library before it connects: seconds
    // when idle, well over half a minute on a loaded machine.
    ASSERT_TRUE(waitForLog("[DBUG] Incoming source: ", 150s))
        << node.log() << readFile(file("liquidsoap.log"));
    // This client also encodes the hyphen, as %2D, where ezstream leaves it alone. Players must
    // see the same plain " - " from both.
    ASSERT_TRUE(waitForLog("Icecast update: Liq%20Artist%20%2D%20Liq%20Title\n", 30s))
        << node.log() << readFile(file("liquidsoap.log"));
    EXPECT_TRUE(contains(probe(url("/liq.mp3")), "tag:StreamTitle=Liq Artist - Liq Title"));

    // VLC refuses to run as root; as root, it runs as nobody with a home of its own.
    std::string home = file("vlc-home");
    std::filesystem::create_directories(home);
    std::vector<std::string> vlc = {"env", "HOME=" + home};
    // Mode 0711 lets the other user pass through the node's directory to its home without listing
    // what is there. The home must be handed over before VLC starts, as it would otherwise belong
    // to root.
    if (::geteuid() == 0) {
        ::chmod(node.dir.c_str(), 0711);
        if (::chown(home.c_str(), 65534, 65534) != 0) FAIL() << "cannot hand VLC its home";
        vlc.insert(vlc.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // The texts searched for below are debug messages, which VLC prints at this verbosity.
    // setpriv, when used, comes before cvlc in the list because it runs the command that follows
    // it.
    vlc.insert(vlc.end(), {"cvlc", "-I", "dummy", "--no-video", "--aout=dummy", "--run-time=3", "--play-and-exit",
                           "-vv"});
    // Its default HTTP module asks for no titles; the Icecast one ("icyx") does.
    for (const char* scheme : {"http", "icyx"}) {
        std::vector<std::string> args = vlc;
        args.insert(args.end(), {url("/liq.mp3", scheme), "vlc://quit"});
        std::string log = file(std::string("vlc-") + scheme + ".log");
        EXPECT_EQ(runProgram(args, log, 30s), 0) << readFile(log);
        EXPECT_TRUE(contains(readFile(log), "Stream buffering done")) << scheme << "\n" << readFile(log);
        EXPECT_TRUE(contains(readFile(log), "using audio decoder module \"mpg123\"")) << scheme;
        if (std::string(scheme) == "icyx") {
            EXPECT_TRUE(contains(readFile(log), "New Icy-Title=Liq Artist - Liq Title")) << readFile(log);
        }
    }
}

TEST_F(SourceClients, DarkiceReadsASoundCardAndPublishes)
{
    requirePrograms({"darkice"});
    // No sound card here: ALSA's file plugin records from a pipe that ffmpeg
    // fills with a tone in real time, so darkice captures at the real pace.
    std::string fifo = file("capture.pcm");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string home = file("darkice-home");
    std::filesystem::create_directories(home);
    // ALSA reads .asoundrc from HOME, which is why darkice is started with this directory as its
    // home. The null slave plays the part of the device, and the samples come from infile.
    writeFile(home + "/.asoundrc", "pcm.e2ecapture {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
                                   " infile \"" + fifo + "\"\n format \"raw\"\n}\n");
    // Opening a pipe for writing blocks until a reader opens it, so ffmpeg can start first and
    // wait for darkice. -y is needed because the pipe already exists as a file. Rate, channels and
    // sample size must agree with the [input] section below, as raw samples carry no header to
    // tell them.
    ASSERT_TRUE(helper.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100:duration=30", "-ac", "2", "-f", "s16le", "-y", fifo},
                             file("capture.log")));
    std::string config = file("darkice.cfg");
    writeFile(config, "[general]\nduration = 30\nbufferSecs = 1\nreconnect = no\n"
                      "[input]\ndevice = e2ecapture\nsampleRate = 44100\nbitsPerSample = 16\nchannel = 2\n"
                      "[icecast2-0]\nbitrateMode = cbr\nformat = mp3\nbitrate = 128\nserver = 127.0.0.1\nport = " +
                          std::to_string(node.port) + "\npassword = " + password +
                          "\nmountPoint = dark.mp3\nname = E2E Darkice\n");
    ASSERT_TRUE(source.start({"env", "HOME=" + home, "darkice", "-c", config}, file("darkice.log")));
    ASSERT_TRUE(waitForLog("[CHAN] Channel started: E2E Darkice\n")) << node.log() << readFile(file("darkice.log"));
    // darkice takes another login path than ffmpeg's PUT. Its mount is configured without a slash
    // but appears with one in the log and in the players' addresses.
    EXPECT_TRUE(node.logged("[DBUG] ICY client to /dark.mp3"));
    expectTone(url("/dark.mp3"), 2);
    EXPECT_TRUE(contains(probe(url("/dark.mp3")), "tag:icy-name=E2E Darkice"));
}

TEST_F(SourceClients, Ices2OggTitlesComeWithTheStream)
{
    requirePrograms({"ices2"});
    std::string tone = makeTone("tone.ogg", 20, "Ices Artist", "Ices Title");
    writeFile(file("playlist.txt"), tone + "\n");
    std::string config = file("ices.xml");
    // With background at 0, ices2 stays in the foreground, where the fixture can stop it. With
    // once at 0 the one-entry playlist repeats, so the stream outlasts the 20 s file.
    writeFile(config, "<?xml version=\"1.0\"?>\n<ices><background>0</background><logpath>" + node.dir +
                          "</logpath><logfile>ices.log</logfile><loglevel>3</loglevel><consolelog>1</consolelog>"
                          "<stream><metadata><name>E2E Ices</name><genre>E2E</genre><description>Tone</description>"
                          "</metadata><input><module>playlist</module><param name=\"type\">basic</param>"
                          "<param name=\"file\">" + file("playlist.txt") + "</param><param name=\"random\">0</param>"
                          "<param name=\"once\">0</param></input><instance><hostname>127.0.0.1</hostname><port>" +
                          std::to_string(node.port) + "</port><password>" + password +
                          "</password><mount>/ices.ogg</mount></instance></stream></ices>\n");
    ::chmod(config.c_str(), 0600);
    ASSERT_TRUE(source.start({"ices2", config}, file("ices2.log")));
    ASSERT_TRUE(waitForLog("Got Vorbis headers at ")) << node.log() << readFile(file("ices2.log"));
    // The title arrives inside the Ogg stream as a Vorbis comment, so this log line takes the
    // place of the update requests the MP3 clients send.
    EXPECT_TRUE(waitForLog("[CHAN] OGG Comment: title=Ices Title\n"));
    expectTone(url("/ices.ogg"), 2);
    EXPECT_TRUE(contains(probe(url("/ices.ogg")), "tag:title=Ices Title"));
    // The channel's title as the status report shows it (its XML escapes spaces).
    std::string status = askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(status, "<track title=\"Ices&#x20;Title\" artist=\"Ices&#x20;Artist\"")) << status;
}

// ices2 starts a new logical stream at every track: Chromium opened just after
// a track change plays (its audio element's time passes a second) instead of
// staying at 0 on the few pages the new track has so far.
TEST_F(SourceClients, ChromiumPlaysAChainedOggStreamJustAfterATrackChange)
{
    std::string chromium = programAvailable("chromium") ? "chromium" : "chromium-browser";
    requirePrograms({"ices2", chromium.c_str()});
    writeFile(file("chain.txt"), makeTone("one.ogg", 6, "Chain Artist", "One") + "\n" +
                                     makeTone("two.ogg", 6, "Chain Artist", "Two") + "\n");
    std::string config = file("chain.xml");
    writeFile(config, "<?xml version=\"1.0\"?>\n<ices><background>0</background><logpath>" + node.dir +
                          "</logpath><logfile>chain.log</logfile><loglevel>3</loglevel><consolelog>1</consolelog>"
                          "<stream><metadata><name>E2E Chain</name></metadata><input><module>playlist</module>"
                          "<param name=\"type\">basic</param><param name=\"file\">" + file("chain.txt") +
                          "</param><param name=\"random\">0</param><param name=\"once\">0</param></input>"
                          "<instance><hostname>127.0.0.1</hostname><port>" + std::to_string(node.port) +
                          "</port><password>" + password + "</password><mount>/chain.ogg</mount></instance></stream></ices>\n");
    ::chmod(config.c_str(), 0600);
    ASSERT_TRUE(source.start({"ices2", config}, file("chain-ices2.log")));
    auto trackStarts = [&] {
        const std::string log = node.log();
        int n = 0;
        for (size_t at = log.find("Got Vorbis headers at "); at != std::string::npos;
             at = log.find("Got Vorbis headers at ", at + 1))
            ++n;
        return n;
    };
    // Two changes into the playlist, then the moment of the next one.
    ASSERT_TRUE(waitUntil([&] { return trackStarts() >= 3; }, 40s)) << node.log() << readFile(file("chain-ices2.log"));
    const int before = trackStarts();
    ASSERT_TRUE(waitUntil([&] { return trackStarts() > before; }, 20s));

    struct Listener {
        int fd = -1;
        ~Listener()
        {
            if (fd >= 0) ::close(fd);
        }
    } hold;
    const uint16_t holdPort = freeLoopbackPort();
    hold.fd = listenOnHeldPort(holdPort, INADDR_LOOPBACK);
    ASSERT_GE(hold.fd, 0);
    const std::string page = file("chain.html");
    writeFile(page, "<html><body><div id=\"out\">waiting</div><img src=\"http://127.0.0.1:" + std::to_string(holdPort) +
                        "/hold\"><script>\nconst a = new Audio('" + url("/chain.ogg") +
                        "'); const out = document.getElementById('out');\n"
                        "a.addEventListener('timeupdate', () => { if (a.currentTime > 1) out.textContent = 'played'; });\n"
                        "a.addEventListener('error', () => { out.textContent = 'error ' + a.error.code; });\n"
                        "a.play().catch(e => { out.textContent = 'refused ' + e; });\n</script></body></html>\n");
    std::vector<std::string> args = {chromium, "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                                     "--user-data-dir=" + file("chromium-chain")};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), {"--timeout=6000", "--dump-dom", "file://" + page});
    const std::string out = file("chromium-chain.log");
    EXPECT_EQ(runProgram(args, out, 60s), 0) << readFile(out);
    EXPECT_TRUE(contains(readFile(out), "<div id=\"out\">played</div>")) << readFile(out);
}

TEST_F(SourceClients, ChromiumPlaysAStreamAddressDirectly)
{
    // The browser's program name differs between distributions. If neither is found,
    // requirePrograms reports the second name.
    std::string chromium = programAvailable("chromium") ? "chromium" : "chromium-browser";
    requirePrograms({chromium.c_str()});
    ASSERT_TRUE(startFfmpegSource(source, "mp3", "/live.mp3", "Browser Mp3"));
    ASSERT_TRUE(startFfmpegSource(source2, "opus", "/live.opus", "Browser Opus"));
    ASSERT_TRUE(startFfmpegSource(helper, "aac", "/live.aac", "Browser Aac"));
    ASSERT_TRUE(startFfmpegSource(source3, "vorbis", "/live.ogg", "Browser Vorbis"));
    for (const char* name : {"Browser Mp3", "Browser Opus", "Browser Aac", "Browser Vorbis"})
        ASSERT_TRUE(waitForLog(std::string("[CHAN] Channel started: ") + name + "\n")) << node.log();
    // An Ogg channel is read as such here, and named to players as its encoder named it.
    const std::vector<std::pair<std::string, std::string>> mounts = {
        {"/live.mp3", "audio/mpeg"}, {"/live.opus", "audio/ogg"}, {"/live.aac", "audio/aac"},
        {"/live.ogg", "application/ogg"}};

    int runs = 0;
    // Runs the browser once and returns its output, which includes the page's DOM. Each run has
    // its own profile directory and log, so no state carries over from one address to the next.
    auto browse = [&](const std::string& address, std::vector<std::string> more = {}) {
        std::string tag = std::to_string(++runs);
        std::vector<std::string> args = {chromium, "--headless", "--disable-gpu", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                                         "--user-data-dir=" + file("chromium-" + tag)};
        // Chromium's sandbox refuses to run as root.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"--dump-dom", address});
        std::string out = file("chromium-" + tag + ".log");
        EXPECT_EQ(runProgram(args, out, 60s), 0) << readFile(out);
        return readFile(out);
    };

    // Opened directly, each address becomes the browser's own media player.
    for (const auto& [mount, type] : mounts) {
        std::string dom = browse(url(mount));
        EXPECT_TRUE(contains(dom, "<source src=\"" + url(mount) + "\" type=\"" + type + "\">")) << dom;
    }

    // And the audio plays: a page's audio element reports its playing time. A
    // request that never gets an answer holds the page's load, so the document
    // is dumped only when --timeout stops it, seconds later.
    struct Listener {
        // Closes the socket on any way out of the test, including a failed ASSERT.
        int fd = -1;
        ~Listener()
        {
            if (fd >= 0) ::close(fd);
        }
    } hold;
    uint16_t holdPort = freeLoopbackPort();
    // The socket listens, but the test never accepts from it: the system completes the connection
    // and the browser's request stays unanswered.
    hold.fd = listenOnHeldPort(holdPort, INADDR_LOOPBACK);
    ASSERT_GE(hold.fd, 0);
    std::string page = file("play.html");
    std::string script, shown;
    for (const auto& [mount, type] : mounts) {
        // "/live." is 6 characters, so "/live.mp3" gives the id "mp3". A mount added to the list
        // must begin the same way.
        std::string id = mount.substr(6);
        shown += "<div id=\"" + id + "\">waiting</div>";
        // The braces give each stream its own a and out. The text becomes "played" once the
        // playing time passes one second, which shows that audio was decoded and not merely that
        // the address opened.
        script += "{ const a = new Audio('" + url(mount) + "'); const out = document.getElementById('" + id + "');\n"
                  "  a.addEventListener('timeupdate', () => { if (a.currentTime > 1) out.textContent = 'played'; });\n"
                  "  a.addEventListener('error', () => { out.textContent = 'error ' + a.error.code; });\n"
                  "  a.play().catch(e => { out.textContent = 'refused ' + e; }); }\n";
    }
    writeFile(page, "<html><body>" + shown + "<img src=\"http://127.0.0.1:" +
                        std::to_string(holdPort) + "/hold\"><script>\n" + script + "</script></body></html>\n");
    std::string dom = browse("file://" + page, {"--timeout=4000"});
    for (const auto& [mount, type] : mounts) {
        // A stream that never got going still reads "waiting" and fails here, just as an error or
        // a refused play() does.
        EXPECT_TRUE(contains(dom, "<div id=\"" + mount.substr(6) + "\">played</div>")) << type << "\n" << dom;
    }
}

}  // namespace
