// The access log's lines: the combined log format with the duration at the
// end, the status read from the answer's first bytes, fields quoted so that
// a header cannot forge a field or a line; and the file, appended to, that a
// reopen starts afresh after logrotate moved it aside.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "formats/RequestNotes.h"
#include "servent/AccessLog.h"

namespace {

TEST(AccessLog, TheStatusIsTheOneTheAnswerBeganWith)
{
    const struct {
        const char* sent;
        int32_t status;
    } cases[] = {
        {"HTTP/1.0 404 Not Found\r\n", 404}, {"HTTP/1.1 200 OK", 200}, {"ICY 200 OK\r\n", 200},
        {"HTTP/1.0 302 Found", 302},         {"OK2\r\nicy-caps:11", 0}, {"", 0},
        {"HTTP/1.0 20", 0},                  {"HTTP/1.0 2x0 OK", 0},    {"GNUTELLA/0.6 200 OK", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(answerStatus(c.sent), c.status) << c.sent;
}

class AccessLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is copied into a string because the pointer from getenv may no longer hold
        // once setenv runs. hadZone tells an unset TZ from an empty one, so TearDown can restore
        // either.
        const char* zone = getenv("TZ");
        hadZone = zone != nullptr;
        if (zone) savedZone = zone;
        // The expected lines carry +0000, so the zone is pinned to UTC. The C library takes up a
        // changed TZ for certain only after tzset, which is why TearDown calls it too.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadZone)
            setenv("TZ", savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::string line(const AccessEntry& entry)
    {
        char out[4096];
        formatAccessLine(out, sizeof out, entry);
        return out;
    }

    bool hadZone = false;
    std::string savedZone;
};

TEST_F(AccessLine, IsTheCombinedFormatWithTheDuration)
{
    RequestNotes request;
    request.noteFirstLine("GET /stream/0123456789ABCDEF0123456789ABCDEF.mp3 HTTP/1.1", true);
    request.noteHeader("User-Agent: mpv 0.35.1");
    request.noteHeader("Referer: http://example.org/");
    AccessEntry entry;
    entry.client = HostAddr(0xC0000201u, 40312);
    entry.time = 1704067200;  // 2024-01-01 00:00:00 UTC
    entry.request = &request;
    entry.answerStart = "ICY 200 OK\r\n";
    entry.bytesSent = 524288;
    // Milliseconds are written as seconds with three decimals: 32768 becomes 32.768, and the 7
    // further down becomes 0.007 with its zeros kept.
    entry.durationMs = 32768;
    EXPECT_EQ(line(entry), "192.0.2.1 - - [01/Jan/2024:00:00:00 +0000] \"GET "
                           "/stream/0123456789ABCDEF0123456789ABCDEF.mp3 HTTP/1.1\" 200 524288 "
                           "\"http://example.org/\" \"mpv 0.35.1\" 32.768");

    // Nothing answered, nothing sent, no headers: dashes.
    RequestNotes bare;
    bare.noteFirstLine("GET /rtsp/x HTTP/1.0", true);
    entry.request = &bare;
    entry.answerStart = "";
    entry.bytesSent = 0;
    entry.durationMs = 7;
    EXPECT_EQ(line(entry), "192.0.2.1 - - [01/Jan/2024:00:00:00 +0000] \"GET /rtsp/x HTTP/1.0\" - - \"-\" \"-\" 0.007");
}

TEST_F(AccessLine, QuotesAndControlBytesOfTheClientAreEscaped)
{
    RequestNotes request;
    request.noteFirstLine("GET /a\"b HTTP/1.0", true);
    // A quote, an escape byte and a backslash in one agent: they come out as \x22, \x1B and \x5C,
    // so the field ends only at the quote the log itself writes.
    request.noteHeader("User-Agent: evil\" 200 1 \"-\" \"forged\x1b[2J\\");
    AccessEntry entry;
    entry.client = HostAddr(0x7F000001u, 1);
    entry.request = &request;
    entry.answerStart = "HTTP/1.0 400 Bad Request";
    entry.bytesSent = 28;
    const std::string shown = line(entry);
    // The entry has no time set, so the test searches for the part after the time stamp instead of
    // comparing the whole line. The 0.000 is the duration left at its default.
    EXPECT_NE(shown.find("\"GET /a\\x22b HTTP/1.0\" 400 28 \"-\" \"evil\\x22 200 1 \\x22-\\x22 \\x22forged\\x1B[2J\\x5C\" 0.000"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos);
}

TEST(AccessLogFile, LinesAreAppendedAndAReopenStartsANewFile)
{
    // mkdtemp writes the directory's name over the X's, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/velmoray-access-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string path = (dir / "access.log").string();
    // Each call opens the file anew while the log is still in use, so a line must have reached the
    // file by the time append returns.
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    {
        AccessLog log;
        EXPECT_FALSE(log.active());
        // Without a path the line is dropped, not kept for later: the file read below begins with
        // "one".
        log.append("nowhere");
        log.setPath(path.c_str());
        EXPECT_TRUE(log.active());
        log.append("one");
        log.append("two");
        EXPECT_EQ(read(path), "one\ntwo\n");

        // logrotate moves the file aside; lines go on into it until the reopen.
        std::filesystem::rename(path, dir / "access.log.1");
        // A rename changes the name and not the open file, so this line lands in access.log.1.
        log.append("three");
        log.reopen();
        log.append("four");
        EXPECT_EQ(read(dir / "access.log.1"), "one\ntwo\nthree\n");
        EXPECT_EQ(read(path), "four\n");

        // Another path read from the settings: the next line goes there.
        const std::string other = (dir / "other.log").string();
        log.setPath(other.c_str());
        log.append("five");
        EXPECT_EQ(read(other), "five\n");
        EXPECT_EQ(read(path), "four\n");
        // An empty path switches the log off, and "six" then leaves the last file as it was.
        log.setPath("");
        EXPECT_FALSE(log.active());
        log.append("six");
        EXPECT_EQ(read(other), "five\n");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
