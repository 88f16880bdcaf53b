// What the access log and the error lines keep of a request: the first line
// with password arguments masked, the path alone for error lines, and the
// User-Agent and Referer noted from whatever reads the headers.

#include <gtest/gtest.h>

#include <string>

#include "core/BufferStream.h"
#include "formats/HttpStream.h"
#include "formats/RequestNotes.h"

namespace {

TEST(RequestNotes, PasswordArgumentsAreMaskedAndTheRestKept)
{
    const struct {
        const char* line;
        const char* kept;
        const char* target;
    } cases[] = {
        {"GET /admin?cmd=apply&passnew=s3cret&maxup=256 HTTP/1.1", "GET /admin?cmd=apply&passnew=***&maxup=256 HTTP/1.1",
         "GET /admin"},
        {"GET /admin.cgi?pass=s3cret&song=A%20B&mode=updinfo HTTP/1.0",
         "GET /admin.cgi?pass=***&song=A%20B&mode=updinfo HTTP/1.0", "GET /admin.cgi"},
        {"GET /admin?proxypass=p&PASS=q&Password=r HTTP/1.0", "GET /admin?proxypass=***&PASS=***&Password=*** HTTP/1.0",
         "GET /admin"},
        {"GET /admin?pass&x=1 HTTP/1.0", "GET /admin?pass&x=1 HTTP/1.0", "GET /admin"},
        {"GET /admin?pass= HTTP/1.0", "GET /admin?pass=*** HTTP/1.0", "GET /admin"},
        {"GET /stream/0123456789ABCDEF0123456789ABCDEF.mp3 HTTP/1.1",
         "GET /stream/0123456789ABCDEF0123456789ABCDEF.mp3 HTTP/1.1", "GET /stream/0123456789ABCDEF0123456789ABCDEF.mp3"},
        {"POST /admin/settings HTTP/1.1", "POST /admin/settings HTTP/1.1", "POST /admin/settings"},
        {"GET /pass=x HTTP/1.0", "GET /pass=x HTTP/1.0", "GET /pass=x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RequestNotes notes;
        notes.noteFirstLine(c.line, true);
        EXPECT_STREQ(notes.line, c.kept);
        EXPECT_TRUE(notes.http);
        char target[128];
        notes.target(target, sizeof target);
        EXPECT_STREQ(target, c.target);
    }
}

// Reads every header of text, as any request reader does.
void readHeaders(std::string text)
{
    BufferStream in(text.data(), int32_t(text.size()));
    HttpStream http(&in);
    while (http.readHeader()) {
    }
}

TEST(RequestNotes, HeadersReadOnTheThreadAreNotedWhileWatched)
{
    RequestNotes notes;
    {
        NotedRequestHeaders watch(notes);
        readHeaders("user-agent: Player/2.0\r\nReferer:  http://example.org/page\r\nUser-Agents: no\r\n"
                    "X-Referer: no\r\n\r\n");
    }
    EXPECT_STREQ(notes.agent, "Player/2.0");
    EXPECT_STREQ(notes.referer, "http://example.org/page");

    // Without a watch nothing is noted.
    readHeaders("User-Agent: Other\r\n\r\n");
    EXPECT_STREQ(notes.agent, "Player/2.0");
    notes.clear();
    EXPECT_STREQ(notes.agent, "");
    EXPECT_FALSE(notes.http);
}

}  // namespace
