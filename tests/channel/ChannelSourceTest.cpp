#include "channel/ChannelSource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel/ChanPacket.h"
#include "channel/ChannelFixture.h"
#include "channel/RawReader.h"
#include "support/FreePort.h"
#include "support/TestHttpSource.h"

namespace {

using namespace std::chrono_literals;
using Reply = TestHttpSource::Reply;

// Ends in a slash, so a file name can be appended directly. The root of the source tree is
// supplied by the build as a macro.
const std::string mediaDir = std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/";

Reply answer(const std::string& bytes)
{
    Reply r;
    r.bytes = bytes;
    return r;
}

class ChannelSourceTest : public ChannelFixture {
protected:
    ChannelSourceTest()
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal. Each test gets its own directory and cannot meet another's files.
        char pattern[] = "/tmp/velmoray-source-XXXXXX";
        dir = mkdtemp(pattern);
        mp3 = TestHttpSource::readFile(mediaDir + "tone.mp3");
    }

    ~ChannelSourceTest() override
    {
        std::error_code ignored;
        // The overload with an error code does not throw when the removal fails, which matters
        // because this runs in a destructor.
        std::filesystem::remove_all(dir, ignored);
    }

    // A broadcast slot set up as the fetch command makes it, its thread recorded
    // (not run) and marked active.
    Channel& urlChannel(const std::string& url, const char* name = "", int32_t bitrate = 0)
    {
        // An empty name and a bitrate of 0 count as not given and leave room for what the server's
        // headers say.
        ChannelInfo info;
        info.name.set(name, StringKind::Plain);
        info.bitrate = bitrate;
        Channel* ch = cm->newChannel(info);
        EXPECT_NE(ch, nullptr);
        EXPECT_TRUE(ch->startFromUrl(url.c_str()));
        return *ch;
    }

    // Runs the source thread's body here (or the given thread entry); the server
    // stops the channel when the given request arrives. A watchdog stops it too,
    // so a fault cannot hang the suite.
    void runSourceThread(Channel& ch, size_t stopAtRequest, const std::function<void()>& body = nullptr)
    {
        // The count covers all requests since the server began, not those of this run, so callers
        // in a loop pass the number already seen plus the ones they expect. The hook stays
        // installed until another one replaces it.
        http.onRequest([&ch, stopAtRequest](const TestHttpSource::Request&, size_t count) {
            if (count >= stopAtRequest) ch.thread.active = false;
        });
        std::mutex m;
        std::condition_variable done;
        bool finished = false;
        // Written by the watchdog and read here only after the join, so it needs no lock of its
        // own.
        bool timedOut = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> guard(m);
            // Returns false only if the body is still unfinished after 20 real seconds. The fake
            // clock plays no part here, as a hung thread might not move it.
            if (!done.wait_for(guard, 20s, [&] { return finished; })) {
                timedOut = true;
                ch.thread.active = false;
            }
        });
        if (body)
            body();
        else
            ChannelSource::threadMain(&ch.thread);
        {
            // Set under the mutex so that the watchdog cannot test the old value and then miss the
            // notification, which would hold the join for the full 20 seconds.
            std::lock_guard<std::mutex> guard(m);
            finished = true;
        }
        done.notify_all();
        // The watchdog refers to locals of this function and has to be gone before they are.
        watchdog.join();
        EXPECT_FALSE(timedOut) << "the source thread was still running after 20 s";
    }

    std::string writeFile(const std::string& name, const std::string& bytes)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when its path is returned. Binary mode keeps the line ends as the test wrote
        // them.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    bool loggedStartingWith(const std::string& prefix) { return countLogged(prefix) > 0; }

    UniqueId expectedId(const char* name, int32_t bitrate)
    {
        UniqueId id = cm->broadcastID;
        HostAddr own = state.ownHost();
        id.mixIn(&own, name, nullptr, bitrate);
        return id;
    }

    std::string hostText() const { return "127.0.0.1:" + std::to_string(http.port); }

    TestHttpSource http;
    std::string dir;
    std::string mp3;
};

TEST_F(ChannelSourceTest, RequestLinesFollowTheScheme)
{
    // These lines follow the four fixed ones. The second asks the server to put titles into the
    // stream, which the MMS requests do not do.
    const std::vector<std::string> httpLines = {"User-Agent: Velmoray/0.119D", "icy-metadata:1"};
    const std::vector<std::string> mmsLines = {"User-Agent: NSPlayer/4.1.0.3856",
                                               "Pragma: no-cache,rate=1.000000,request-context=2",
                                               "Pragma: xPlayStrm=1"};
    struct Case {
        std::string url;
        ContentType type;  // the channel's type before the fetch
        std::string requestLine;
        const std::vector<std::string>& agentLines;
        // Follows from the scheme or from the type the channel already had: an http URL on a WMV
        // channel is requested as MMS. The scheme is matched in either case, and a URL without a
        // path asks for "/".
        SourceProtocol protocol;
    } cases[] = {
        {"http://" + hostText() + "/live.mp3?x=1", ContentType::UNKNOWN, "GET /live.mp3?x=1 HTTP/1.1", httpLines,
         SourceProtocol::HTTP},
        {"HTTP://" + hostText(), ContentType::UNKNOWN, "GET / HTTP/1.1", httpLines, SourceProtocol::HTTP},
        {"mms://" + hostText() + "/wm", ContentType::UNKNOWN, "GET /wm HTTP/1.1", mmsLines, SourceProtocol::MMS},
        {"http://" + hostText() + "/wmv", ContentType::WMV, "GET /wmv HTTP/1.1", mmsLines, SourceProtocol::MMS},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Channel& ch = urlChannel(c.url);
        // Set before the fetch, because the choice of request lines reads it.
        ch.info.contentType = c.type;
        EXPECT_TRUE(ChannelSource(ch).fetch(c.url.c_str()).isEmpty());  // 404: nothing to follow

        std::vector<TestHttpSource::Request> requests = http.requests();
        ASSERT_EQ(requests.size(), ++seen);
        // The whole header is compared, order included, so an added, lost or moved line fails the
        // test.
        std::vector<std::string> expected = {c.requestLine, "Host: " + hostText(), "Connection: close",
                                             "Accept: */*"};
        expected.insert(expected.end(), c.agentLines.begin(), c.agentLines.end());
        EXPECT_EQ(requests.back().lines, expected);
        EXPECT_EQ(ch.info.sourceProtocol, c.protocol);
        EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
        ch.reset();
    }
    EXPECT_TRUE(logged("Fetch Host=" + hostText()));
    EXPECT_TRUE(logged("Fetch Dir=live.mp3?x=1"));
    EXPECT_EQ(countLogged("Fetch Dir="), 3);  // not for the URL without a path
    EXPECT_TRUE(logged("Channel source is HTTP"));
}

TEST_F(ChannelSourceTest, ServerHeadersDescribeTheChannelButGivenValuesWin)
{
    // One answer serves all cases; only the values given to the channel beforehand differ. The
    // interval of 8192 is announced in the headers and should end up in icyMetaInterval.
    http.route("/radio", answer(TestHttpSource::icyStream(
                             mp3, 8192, "First Song",
                             {"icy-name: Server Radio", "icy-genre: Rock", "icy-url: http://radio.example/",
                              "icy-br: 32", "content-type: audio/mpeg"})));
    // Nothing given, everything given, and a mix. In the mix the name "Jazz" stays while genre and
    // URL come from the server, so each field is decided by itself.
    struct Case {
        const char* name;
        const char* genre;
        const char* url;
        const char* expectName;
        const char* expectGenre;
        const char* expectUrl;
    } cases[] = {
        {"", "", "", "Server Radio", "Rock", "http://radio.example/"},
        {"Jazz", "Blues", "http://mine.example/", "Jazz", "Blues", "http://mine.example/"},
        {"Jazz", "", "", "Jazz", "Rock", "http://radio.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Channel& ch = urlChannel(http.url("/radio"), c.name);
        // urlChannel takes only a name and a bitrate, so the other given values are set here,
        // before the fetch compares them with the headers.
        ch.info.genre.set(c.genre, StringKind::Plain);
        ch.info.url.set(c.url, StringKind::Plain);
        ChannelSource(ch).fetch(http.url("/radio").c_str());

        EXPECT_STREQ(ch.info.name.text(), c.expectName);
        EXPECT_STREQ(ch.info.genre.text(), c.expectGenre);
        EXPECT_STREQ(ch.info.url.text(), c.expectUrl);
        EXPECT_EQ(ch.info.bitrate, 32);
        EXPECT_EQ(ch.info.contentType, ContentType::MP3);
        EXPECT_EQ(ch.info.sourceProtocol, SourceProtocol::HTTP);
        EXPECT_EQ(ch.icyMetaInterval, 8192);
        // A channel without an identifier takes one from this node's broadcast
        // identifier, its name and bitrate when its stream starts.
        EXPECT_EQ(ch.info.id, expectedId(c.expectName, 32));
        EXPECT_TRUE(logged("Ch.1 is MP3 - meta: 8192"));
        EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
        EXPECT_EQ(ch.input, nullptr);
        EXPECT_EQ(ch.sock, nullptr);
        // Hands the slot back, so the next case starts from an empty channel and not from this
        // one's values.
        ch.reset();
    }
    EXPECT_TRUE(logged("Fetch HTTP: icy-name: Server Radio"));
    EXPECT_TRUE(logged("Fetch HTTP: icy-metaint:8192"));
}

TEST_F(ChannelSourceTest, AGivenIdentifierIsKept)
{
    http.route("/radio", answer(TestHttpSource::icyStream(mp3, 0, "", {"icy-name: Server Radio"})));
    Channel& ch = urlChannel(http.url("/radio"), "Jazz", 32);
    UniqueId given;
    given.generate(fake);
    // Has to be in place before the fetch, as an identifier is made only at the start of a stream
    // and only if there is none yet. Name and bitrate are given too, so they alone would have
    // produced another one.
    ch.info.id = given;
    ChannelSource(ch).fetch(http.url("/radio").c_str());
    EXPECT_EQ(ch.info.id, given);
}

TEST_F(ChannelSourceTest, ContentTypeDecidesHowTheAnswerIsRead)
{
    const std::string entry = http.url("/entry");
    // The three list formats all name the same entry, so a request for /entry shows that the body
    // was read in the format its content type calls for.
    const std::string m3uBody = "#EXTM3U\r\n" + entry + "\r\n";
    const std::string asxBody = "<ASX version=\"3.0\"><ENTRY><REF href=\"" + entry + "\"/></ENTRY></ASX>\r\n";
    const std::string plsBody = "[playlist]\r\nNumberOfEntries=1\r\nFile1=" + entry + "\r\n";
    struct Case {
        std::string contentType;
        std::string body;
        int playlistEntries;  // -1: not a playlist, the answer is the stream
        SourceProtocol protocol;
    } cases[] = {
        {"audio/x-scpls", plsBody, 1, SourceProtocol::HTTP},
        {"AUDIO/X-SCPLS", m3uBody, 0, SourceProtocol::HTTP},  // read as PLS, so the bare line is no entry
        {"audio/mpegurl", m3uBody, 1, SourceProtocol::HTTP},
        {"audio/x-mpegurl", m3uBody, 1, SourceProtocol::HTTP},
        {"text/plain; charset=utf-8", m3uBody, 1, SourceProtocol::HTTP},
        {"video/x-ms-asf", asxBody, 1, SourceProtocol::HTTP},
        {"application/x-mms-framed", mp3, -1, SourceProtocol::MMS},
        {"audio/mpeg", mp3, -1, SourceProtocol::HTTP},
    };
    // The entry fails on purpose: no stream ever starts from a playlist here, and the identifier
    // can be checked to be still zero.
    http.route("/entry", answer(TestHttpSource::response("404 Not Found", {})));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        // Replaces the previous case's answer under the same path.
        http.route("/list", answer(TestHttpSource::response("200 OK", {"Content-Type: " + c.contentType}, c.body)));
        size_t before = http.requests().size();
        Channel& ch = urlChannel(http.url("/list"));
        // The playlist plays until the channel stops: stop it at its first entry.
        http.onRequest([&ch, before](const TestHttpSource::Request&, size_t count) {
            // Request before + 1 is the list and before + 2 its entry. The list read with no
            // entries never gets that far; its fetch returns by itself.
            if (count >= before + 2) ch.thread.active = false;
        });
        int playlistLines = countLogged("Ch.1 is Playlist");
        ChannelSource(ch).fetch(http.url("/list").c_str());

        std::vector<std::string> paths = http.paths();
        paths.erase(paths.begin(), paths.begin() + long(before));
        if (c.playlistEntries < 0) {
            EXPECT_EQ(paths, std::vector<std::string>{"/list"});
            EXPECT_TRUE(logged(c.protocol == SourceProtocol::MMS ? "Ch.1 is MMS" : "Ch.1 is MP3 - meta: 0"));
            EXPECT_EQ(countLogged("Ch.1 is Playlist"), playlistLines);
            // An identifier exists only once a stream has started, so it tells a stream from a
            // playlist independently of the log.
            EXPECT_TRUE(ch.info.id.isNonZero());
        } else {
            EXPECT_EQ(countLogged("Ch.1 is Playlist"), playlistLines + 1);
            EXPECT_TRUE(logged("Playlist: " + std::to_string(c.playlistEntries) + " URLs"));
            std::vector<std::string> expected = {"/list"};
            if (c.playlistEntries > 0) expected.push_back("/entry");
            EXPECT_EQ(paths, expected);
            EXPECT_FALSE(ch.info.id.isNonZero());
        }
        EXPECT_EQ(ch.info.sourceProtocol, c.protocol);
        ch.reset();
    }
}

TEST_F(ChannelSourceTest, RedirectIsFetchedNextThenTheSourceUrlAgain)
{
    http.route("/old", answer(TestHttpSource::redirect(http.url("/new"))));
    http.route("/new", answer(TestHttpSource::icyStream(mp3, 0, "", {"content-type: audio/mpeg"})));
    Channel& ch = urlChannel(http.url("/old"));
    // The third request is the second one for /old: the redirect's target is used for one fetch,
    // and then the channel goes back to its own URL.
    runSourceThread(ch, 3);

    EXPECT_EQ(http.paths(), (std::vector<std::string>{"/old", "/new", "/old"}));
    EXPECT_TRUE(logged("Ch.1 started: " + http.url("/old")));
    EXPECT_TRUE(logged("Ch.1 redirect: " + http.url("/new")));
    // The thread ends by freeing its slot.
    EXPECT_EQ(ch.getRole(), ChannelRole::FREE);
    EXPECT_TRUE(ch.sourceURL.isEmpty());
}

TEST_F(ChannelSourceTest, MovedWithoutLocationIsReadAsTheStream)
{
    http.route("/moved", answer(TestHttpSource::response("302 Found", {"content-type: audio/mpeg"}, mp3)));
    Channel& ch = urlChannel(http.url("/moved"), "Moved", 32);
    // An empty result means there is no further URL to follow. The identifier checked next proves
    // that the body was taken as a stream and not thrown away as a failed redirect.
    EXPECT_TRUE(ChannelSource(ch).fetch(http.url("/moved").c_str()).isEmpty());
    EXPECT_EQ(ch.info.id, expectedId("Moved", 32));
    EXPECT_EQ(countLogged("Ch.1 redirect:"), 0);
}

TEST_F(ChannelSourceTest, PlaylistEntriesPlayInTurn)
{
    http.route("/a", answer(TestHttpSource::icyStream(mp3, 0, "", {"content-type: audio/mpeg"})));
    http.route("/b", answer(TestHttpSource::response("404 Not Found", {})));
    http.route("/c", answer(TestHttpSource::icyStream(mp3, 0, "", {"content-type: audio/mpeg"})));
    http.route("/moves", answer(TestHttpSource::redirect(http.url("/elsewhere"))));
    http.route("/elsewhere", answer(TestHttpSource::icyStream(mp3, 0, "", {"content-type: audio/mpeg"})));
    // Each expected list runs past the end of its playlist, to show that playing starts over at
    // the first entry and that /list itself is not fetched again.
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> expected;  // what the server sees until the channel stops
    } cases[] = {
        // The second entry fails: a pause, then the third, and round again.
        {{"/a", "/b", "/c"}, {"/list", "/a", "/b", "/c", "/a", "/b"}},
        // An entry that redirects: its target comes before the next entry.
        {{"/moves", "/a"}, {"/list", "/moves", "/elsewhere", "/a", "/moves", "/elsewhere"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> urls;
        for (const std::string& e : c.entries) urls.push_back(http.url(e));
        http.route("/list", answer(TestHttpSource::pls(urls)));
        size_t before = http.requests().size();
        Channel& ch = urlChannel(http.url("/list"));
        // Both cases expect six requests, so the channel stops as the sixth arrives. Were one too
        // few made, the watchdog would end the run and fail the test.
        runSourceThread(ch, before + c.expected.size());

        std::vector<TestHttpSource::Request> requests = http.requests();
        std::vector<std::string> paths;
        for (size_t i = before; i < requests.size(); ++i) paths.push_back(requests[i].path);
        EXPECT_EQ(paths, c.expected);
        // Picks the first case, where before + 1 is /a, + 2 the failing /b and + 3 is /c.
        // Requiring the paths to match first also keeps the indexes inside the list when the case
        // has failed.
        if (c.entries.size() == 3 && paths == c.expected) {
            // The failure pauses one second on the channel's clock before the next entry.
            EXPECT_EQ(requests[before + 3].time - requests[before + 2].time, 1u);
        }
        EXPECT_TRUE(logged("Playlist: " + std::to_string(c.entries.size()) + " URLs"));
    }
    EXPECT_TRUE(logged("Ch.1 is Playlist"));
    EXPECT_TRUE(logged("HTTP response: HTTP/1.0 404"));
    EXPECT_TRUE(logged("Ch.1 error: Bad HTTP connect"));
}

TEST_F(ChannelSourceTest, PlaylistFilesAreReadByTheirExtension)
{
    const std::string a = http.url("/a"), b = http.url("/b");
    // Both entries answer 404. What counts is which one is asked for, and no stream is needed for
    // that.
    http.route("/a", answer(TestHttpSource::response("404 Not Found", {})));
    http.route("/b", answer(TestHttpSource::response("404 Not Found", {})));
    struct Case {
        std::string name;
        std::string content;
        std::string fetched;  // the one entry that leads to the server
    } cases[] = {
        // A PLS file is read line by line: "File1=..." is no URL, the bare line is.
        {"list.pls", "[playlist]\r\nFile1=" + a + "\r\n" + b + "\r\n", "/b"},
        {"list.M3U", "#EXTM3U\n" + a + "\n", "/a"},
        {"list.asx", "<ASX version=\"3.0\"><ENTRY><REF href=\"" + b + "\"/></ENTRY></ASX>", "/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = writeFile(c.name, c.content);
        size_t before = http.requests().size();
        Channel& ch = urlChannel("file://" + path);
        // Two requests, since the playlist is a local file that the server never sees: the one
        // usable entry is fetched, fails, and comes round again.
        runSourceThread(ch, before + 2);
        std::vector<std::string> paths = http.paths();
        paths.erase(paths.begin(), paths.begin() + long(before));
        EXPECT_EQ(paths, (std::vector<std::string>{c.fetched, c.fetched}));
    }
    EXPECT_TRUE(logged("Channel source is FILE"));
}

TEST_F(ChannelSourceTest, FileSourcesTakeTheirTypeFromTheExtension)
{
    // The content is no real media, so the type can come only from the name. At 32 kbit/s it lasts
    // less than a second.
    const std::string bytes(3000, 'x');
    struct Case {
        std::string url;
        int32_t bitrate;
        ContentType type;
        // Reading is slowed to the bitrate where one was given. With a bitrate of 0 there is no
        // speed to keep to, and the file is read as fast as it goes.
        bool paced;
        const char* reader;  // the line the reader the file goes to logs
    } cases[] = {
        {writeFile("tone.mp3", bytes), 32, ContentType::MP3, true, "Ch.1 is MP3 - meta: 0"},  // a plain path
        {"file://" + writeFile("tone.OGG", bytes), 0, ContentType::OGG, false, "Ch.1 is OGG"},
        {"FILE://" + writeFile("tone.xyz", bytes), 32, ContentType::UNKNOWN, true, "Ch.1 is Raw"},
        {"file://" + writeFile("noextension", bytes), 0, ContentType::UNKNOWN, false, "Ch.1 is Raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Channel& ch = urlChannel(c.url, "File", c.bitrate);
        ch.info.contentType = ContentType::MOV;  // replaced by what the name says
        // Two cases share the raw reader's line, so the test looks for one more of it.
        int readerLines = countLogged(c.reader);
        ChannelSource(ch).fetch(c.url.c_str());
        EXPECT_EQ(countLogged(c.reader), readerLines + 1);
        EXPECT_EQ(ch.info.contentType, c.type);
        EXPECT_EQ(ch.info.sourceProtocol, SourceProtocol::FILE);
        EXPECT_EQ(ch.paceReads, c.paced);
        EXPECT_EQ(ch.info.id, expectedId("File", c.bitrate));
        EXPECT_EQ(ch.input, nullptr);
        EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
        ch.reset();
    }
}

TEST_F(ChannelSourceTest, BrokenSourcesFailTheAttemptWithAPause)
{
    http.route("/truncated", answer("HTTP/1.0 200 OK\r\nicy-name: Half"));
    http.route("/silent", answer(""));
    http.route("/notHttp", answer("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
    http.route("/error", answer(TestHttpSource::response("500 Internal Server Error", {})));
    const std::string refused = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
    const std::string fifo = dir + "/pipe.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string url;
        std::string error;  // the whole error line; a prefix when it ends with ": "
    } cases[] = {
        {http.url("/truncated"), "Ch.1 error: Closed on read"},
        {http.url("/silent"), "Ch.1 error: Closed on read"},
        {http.url("/notHttp"), "Ch.1 error: Bad HTTP connect"},
        {http.url("/error"), "Ch.1 error: Bad HTTP connect"},
        {refused, "Ch.1 error: "},
        {"http:///nohost", "Ch.1 error: Can`t resolve host"},
        {"C:\\Music\\missing.mp3", "Ch.1 error: Unable to open file"},
        {"file://" + dir + "/missing.mp3", "Ch.1 error: Unable to open file"},
        // A directory opens like a file but can never be read; a device or a
        // pipe is no file to broadcast (a pipe without a writer would hold the open).
        {dir, "Ch.1 error: Unable to open file"},
        {"/dev/zero", "Ch.1 error: Unable to open file"},
        {fifo, "Ch.1 error: Unable to open file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Channel& ch = urlChannel(c.url);
        int errors = countLogged(c.error);
        uint32_t start = fake.getTime();
        EXPECT_TRUE(ChannelSource(ch).fetch(c.url.c_str()).isEmpty());
        EXPECT_EQ(countLogged(c.error), errors + 1);
        EXPECT_EQ(fake.getTime() - start, 1u);
        EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
        EXPECT_EQ(ch.sock, nullptr);
        EXPECT_EQ(ch.input, nullptr);
        ch.reset();
    }
    EXPECT_TRUE(logged("HTTP response: SSH-2.0-OpenSSH_9.2"));
    EXPECT_TRUE(logged("HTTP response: HTTP/1.0 500"));
}

// A server cannot make the node read its own files (the settings file holds
// passwords): a served playlist's local entries fail like broken ones and a
// redirect to a local path is refused. The operator's own playlist still may.
TEST_F(ChannelSourceTest, ServersNeverLeadToLocalFiles)
{
    const std::string local = writeFile("own.mp3", mp3);
    http.route("/a", answer(TestHttpSource::response("404 Not Found", {})));
    // Three local forms come first, a plain path, a file URL and a directory, and then one entry
    // on the server that lets the test count rounds.
    http.route("/list", answer(TestHttpSource::pls({local, "file://" + local, dir, http.url("/a")})));
    Channel& listed = urlChannel(http.url("/list"));
    runSourceThread(listed, 3);
    EXPECT_EQ(http.paths(), (std::vector<std::string>{"/list", "/a", "/a"}));
    // Three refused entries in each of two rounds. The stop comes with the second /a, before a
    // third round can begin.
    EXPECT_EQ(countLogged("Ch.1 error: Local file named by a network playlist"), 6);
    EXPECT_EQ(countLogged("Channel source is FILE"), 0);

    http.route("/moves", answer(TestHttpSource::redirect("file://" + local)));
    Channel& moved = urlChannel(http.url("/moves"));
    // The number is read from the channel and not assumed to be 1, and the log lines below are
    // built from it.
    const std::string n = std::to_string(moved.index.load());
    // The empty result is the important part: the thread loop fetches whatever URL comes back, so
    // a returned file URL would be opened next.
    EXPECT_TRUE(ChannelSource(moved).fetch(http.url("/moves").c_str()).isEmpty());
    EXPECT_TRUE(logged("Ch." + n + " redirect to a local file refused: file://" + local));
    EXPECT_EQ(countLogged("Ch." + n + " redirect:"), 0);
    EXPECT_EQ(countLogged("Channel source is FILE"), 0);
    moved.reset();

    // The server stops the channel when the entry after the local file asks it.
    const std::string ownList = writeFile("own.m3u", local + "\n" + http.url("/a") + "\n");
    size_t before = http.requests().size();
    Channel& mine = urlChannel(ownList);
    runSourceThread(mine, before + 1);
    EXPECT_EQ(countLogged("Channel source is FILE"), 2);  // the list, then the file it names
    // Still the six from the served list: the same file named in the operator's own playlist adds
    // no refusal.
    EXPECT_EQ(countLogged("Ch.1 error: Local file named by a network playlist"), 6);
}

// The settings file holds the node's passwords: an admin's fetch of it, by
// its path, a link to it or a file URL, never makes a channel of it.
TEST_F(ChannelSourceTest, TheSettingsFileIsNeverBroadcast)
{
    const std::string settings = writeFile("velmoray.ini", "[Privacy]\r\npassword = s3cret\r\n");
    const std::string link = dir + "/innocent.mp3";
    ASSERT_EQ(::symlink(settings.c_str(), link.c_str()), 0);
    cm->setSettingsFile(settings.c_str());
    for (const std::string& url : {settings, link, "file://" + settings, dir + "/./velmoray.ini"}) {
        SCOPED_TRACE(url);
        Channel& ch = urlChannel(url);
        int refused = countLogged("Ch.1 error: The settings file is never broadcast");
        EXPECT_TRUE(ChannelSource(ch).fetch(url.c_str()).isEmpty());
        EXPECT_EQ(countLogged("Ch.1 error: The settings file is never broadcast"), refused + 1);
        EXPECT_EQ(ch.input, nullptr);
        ch.reset();
    }
    // No reader ever got it.
    EXPECT_EQ(countLogged("Ch.1 is Raw"), 0);
    // Another file of the same directory is broadcast as ever.
    const std::string song = writeFile("song.mp3", mp3);
    Channel& ch = urlChannel(song);
    ChannelSource(ch).fetch(song.c_str());
    EXPECT_EQ(countLogged("Ch.1 error: The settings file is never broadcast"), 4);
    EXPECT_TRUE(logged("Ch.1 is MP3 - meta: 0"));
    ch.reset();
}

// An HTTP/1.1 server may send its answer in chunks: the channel gets the
// bytes they carry, never the chunk framing; a malformed chunk fails the
// attempt with a clear error.
TEST_F(ChannelSourceTest, AChunkedAnswerIsDecoded)
{
    // Three whole pieces of the raw reader and a rest, in chunks that fit none of them.
    const size_t pieces = 3 * size_t(RawReader::pieceSize);
    std::string body;
    for (size_t i = 0; i < pieces + 1000; ++i) body += char('A' + i % 23);
    std::string chunked;
    for (size_t at = 0; at < body.size(); at += 700) {
        const std::string piece = body.substr(at, 700);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    http.route("/chunked", answer(TestHttpSource::response(
                               "200 OK", {"Content-Type: application/octet-stream", "Transfer-Encoding: chunked"},
                               chunked)));
    http.route("/broken", answer(TestHttpSource::response("200 OK", {"Transfer-Encoding: chunked"},
                                                          "4\r\nabcd\r\nnot-a-size\r\n")));

    Channel& ch = urlChannel(http.url("/chunked"));
    ChannelSource(ch).fetch(http.url("/chunked").c_str());
    EXPECT_TRUE(logged("Ch.1 is Raw"));
    std::string received;
    for (uint32_t n = ch.packets.oldestNumber(); n < ch.packets.nextNumber(); ++n) {
        ChanPacket packet;
        ch.packets.receivePacket(n, packet);
        if (packet.type == ChanPacket::typeData) received.append(reinterpret_cast<const char*>(packet.data), packet.len);
    }
    EXPECT_EQ(received, body.substr(0, pieces));
    ch.reset();

    Channel& broken = urlChannel(http.url("/broken"));
    ChannelSource(broken).fetch(http.url("/broken").c_str());
    EXPECT_TRUE(logged("Ch.1 error: Bad chunked body: bad chunk size"));
    broken.reset();
}

TEST_F(ChannelSourceTest, MetadataIntervalIsTakenAsANumberWhateverTheServerSends)
{
    // A number too large for 32 bits stops at INT32_MAX, a negative one is stored as it is, and
    // text or nothing becomes 0. The body is a plain file without metadata blocks, and every case
    // must still reach CLOSE.
    struct Case {
        const char* header;
        int32_t interval;
    } cases[] = {
        {"icy-metaint: 16000", 16000}, {"icy-metaint: 99999999999", INT32_MAX}, {"icy-metaint: -5", -5},
        {"icy-metaint: lots", 0},      {"icy-metaint:", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        http.route("/m", answer(TestHttpSource::response("200 OK", {"content-type: audio/mpeg", c.header}, mp3)));
        Channel& ch = urlChannel(http.url("/m"));
        ChannelSource(ch).fetch(http.url("/m").c_str());
        EXPECT_EQ(ch.icyMetaInterval, c.interval);
        EXPECT_EQ(ch.getStatus(), ChannelStatus::CLOSE);
        ch.reset();
    }
}

TEST_F(ChannelSourceTest, NoSocketFailsTheAttempt)
{
    Channel& ch = urlChannel(http.url("/x"));
    // Set after the channel was made, so only the fetch meets it. The empty request list shows
    // that nothing reached the server.
    fake.refuseSockets = true;
    EXPECT_TRUE(ChannelSource(ch).fetch(http.url("/x").c_str()).isEmpty());
    EXPECT_TRUE(logged("Ch.1 error: Ch.1 cannot create socket"));
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(ChannelSourceTest, APlaylistNamingItselfNestsOnlySoDeep)
{
    http.route("/self", answer(TestHttpSource::pls({http.url("/self")})));
    Channel& ch = urlChannel(http.url("/self"));
    // Requests 1 to 4 each open a playlist one level deeper. The answers from the fifth on are
    // refused, and the innermost list keeps asking for its entry until the eighth request stops
    // the channel.
    runSourceThread(ch, 8);
    // A lower bound only, because the stop arrives while the last answer is still being handled.
    EXPECT_GE(countLogged("Ch.1 error: Playlist nested too deep"), 2);
    // Four playlists deep, the fifth is refused.
    EXPECT_EQ(countLogged("Ch.1 is Playlist"), ChannelSource::maxPlaylistDepth);
    EXPECT_EQ(ch.getRole(), ChannelRole::FREE);
}

TEST_F(ChannelSourceTest, StartFromUrlStartsTheSourceThread)
{
    http.route("/live", answer(TestHttpSource::icyStream(mp3, 0, "", {"content-type: audio/mpeg"})));
    Channel& ch = urlChannel(http.url("/live"));
    ASSERT_EQ(fake.started.size(), 1u);
    // The thread was only recorded, so its entry function can be compared before anything has run.
    EXPECT_EQ(fake.started.back()->func, &ChannelSource::threadMain);
    // The recorded thread entry itself, run here: it fetches until the channel stops.
    runSourceThread(ch, 2, [this] { fake.runLastStarted(); });
    // The stream ends, the channel is still active, and the same URL is asked for again; that
    // second request stops it.
    EXPECT_EQ(http.paths(), (std::vector<std::string>{"/live", "/live"}));
    EXPECT_TRUE(logged("Ch.1 started: " + http.url("/live")));
    EXPECT_EQ(ch.getRole(), ChannelRole::FREE);
}

}  // namespace

// A source that ends normally soon after it began (an empty playlist, a tiny
// file) is fetched again only after a pause, about once a second of the fake
// clock; without it the thread loops as fast as the machine allows.
TEST_F(ChannelSourceTest, ASourceThatEndsAtOnceIsFetchedAgainOnlyAfterAPause)
{
    // A valid answer with an empty body: no error occurs, so the pause after failures does not
    // apply here.
    http.route("/empty", answer(TestHttpSource::response("200 OK", {"Content-Type: audio/x-mpegurl"}, "")));
    // An empty list from the server, a 200-byte file and an empty local list. The last two make no
    // requests at all, so the runs are measured by log lines and not by the server's count.
    const std::string urls[] = {http.url("/empty"), writeFile("tiny.mp3", mp3.substr(0, 200)),
                                "file://" + writeFile("empty.m3u", "")};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        Channel& ch = urlChannel(url);
        const uint32_t start = fake.getTime();
        const int before = countLogged("Fetch URL=");
        // Stopped after a fake minute, or after 200 fetches that took no fake time at all.
        std::atomic<bool> done{false};
        std::thread watch([&] {
            // The fake minute is the normal end. If the clock stands still, the 200 fetches end
            // the loop instead, and the check on elapsed time then fails. done lets this thread
            // leave when the run has ended for another reason.
            while (!done && fake.getTime() - start < 60 && countLogged("Fetch URL=") - before < 200)
                std::this_thread::sleep_for(1ms);
            ch.thread.active = false;
        });
        // SIZE_MAX turns off the stop by request count, leaving it to the watch.
        runSourceThread(ch, SIZE_MAX, [&] { ChannelSource(ch).run(); });
        done = true;
        // The watch refers to this round's locals and must end before they do; done has to be set
        // first, or the join could wait on a condition that no longer changes.
        watch.join();
        // The watch stops the thread a little late, so the bound is on the rate.
        const uint32_t elapsed = fake.getTime() - start;
        EXPECT_GE(elapsed, 60u);
        // One fetch a second, with two to spare for the start and the late stop: 60 fake seconds
        // allow at most 62.
        EXPECT_LE(countLogged("Fetch URL=") - before, int(elapsed) + 2) << "fetches in " << elapsed << " fake seconds";
        ch.reset();
    }
}

// A source that ran past shortRunSeconds is fetched again without a pause.
TEST_F(ChannelSourceTest, ALongSourceIsFetchedAgainAtOnce)
{
    // Read at 8 kbit/s (1,024 bytes a second of the fake clock), the file lasts 20 s.
    const std::string file = writeFile("long.raw", std::string(20 * 1024, 'x'));
    // The bitrate of 8 is what makes the file take time on the fake clock; without it the reading
    // would not be slowed.
    Channel& ch = urlChannel(file, "Long", 8);
    const uint32_t start = fake.getTime();
    EXPECT_TRUE(ChannelSource(ch).fetch(file.c_str()).isEmpty());
    // A failed attempt pauses as well, so it is ruled out before the elapsed time is judged.
    EXPECT_EQ(countLogged("Ch.1 error:"), 0);
    const uint32_t elapsed = fake.getTime() - start;
    // First makes sure that the run was long enough to count as long. 20,480 bytes at 1,024 a
    // second take at most 20 seconds, so an added pause of one second would show as 21.
    EXPECT_GE(elapsed, ChannelSource::shortRunSeconds);
    EXPECT_LE(elapsed, 20u) << "paused after a long stream";
}
