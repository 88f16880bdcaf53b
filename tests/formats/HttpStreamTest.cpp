#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "support/FakeServices.h"

namespace {

// An HttpStream reading from literal bytes.
struct HttpInput {
    explicit HttpInput(std::string text) : bytes(std::move(text)), buffer(bytes.data(), int32_t(bytes.size())), http(&buffer) {}
    std::string bytes;
    BufferStream buffer;
    HttpStream http;
};

struct HeaderCase {
    const char* text;
    bool result;
    const char* value;  // null: no value expected
    int32_t number;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HttpReadHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HttpReadHeader, SetsValueAfterFirstColon)
{
    const HeaderCase& c = GetParam();
    HttpInput in(std::string(c.text) + "\r\n");
    EXPECT_EQ(in.http.readHeader(), c.result);
    if (c.value)
        EXPECT_STREQ(in.http.headerValue(), c.value);
    else
        EXPECT_EQ(in.http.headerValue(), nullptr);
    EXPECT_EQ(in.http.headerInt(), c.number);
}

INSTANTIATE_TEST_SUITE_P(Lines, HttpReadHeader,
                         ::testing::Values(HeaderCase{"Content-Length:   1234", true, "1234", 1234},
                                           HeaderCase{"Host: example.org", true, "example.org", 0},
                                           HeaderCase{"Location: http://a:80/x", true, "http://a:80/x", 0},
                                           HeaderCase{"x-empty:", true, "", 0},
                                           HeaderCase{"NoColonHere", true, nullptr, 0},
                                           HeaderCase{"", false, nullptr, 0}));

TEST(HttpStreamTest, ReadsHeadersUntilTheEmptyLineAndLeavesTheBody)
{
    HttpInput in("Host: a\r\nContent-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(in.http.readHeader());
    EXPECT_TRUE(in.http.lineHasHeader("host"));
    ASSERT_TRUE(in.http.readHeader());
    EXPECT_EQ(in.http.headerInt(), 4);
    EXPECT_FALSE(in.http.readHeader());
    EXPECT_EQ(in.http.headerValue(), nullptr);
    char body[5] = {};
    EXPECT_EQ(in.http.read(body, 4), 4);
    EXPECT_STREQ(body, "body");
}

TEST(HttpStreamTest, EndOfInputEndsTheHeaders)
{
    HttpInput in("Host: a\r\n");
    EXPECT_TRUE(in.http.readHeader());
    EXPECT_FALSE(in.http.readHeader());
    EXPECT_TRUE(in.http.eof());
}

TEST(HttpStreamTest, OverlongLineIsCutAndTheRestIsTheNextLine)
{
    const std::string longName(9000, 'a');
    HttpInput in(longName + "\r\nHost: b\r\n\r\n");
    ASSERT_TRUE(in.http.readHeader());
    EXPECT_EQ(std::string(in.http.line), longName.substr(0, HttpStream::lineSize - 2));
    ASSERT_TRUE(in.http.readHeader());
    EXPECT_EQ(std::string(in.http.line), longName.substr(HttpStream::lineSize - 2));
    ASSERT_TRUE(in.http.readHeader());
    EXPECT_STREQ(in.http.headerValue(), "b");
}

// The status of the refusal reading that block meets; 0 when the block is taken.
int32_t refusalOfHeaderBlock(const std::string& block)
{
    HttpInput in(block);
    try {
        while (in.http.readHeader()) {
        }
    } catch (const HTTPException& e) {
        EXPECT_STREQ(e.what(), httpStatusHeadersTooLarge);
        return e.status;
    }
    return 0;
}

TEST(HttpStreamTest, HeaderBlocksBeyondTheLineOrByteLimitAreRefused)
{
    auto lines = [](int n, size_t width) {
        std::string block;
        for (int i = 0; i < n; ++i) block += "X-" + std::string(width, 'v') + "\r\n";
        return block + "\r\n";
    };
    struct Case {
        std::string block;
        int32_t status;
        const char* what;
    } cases[] = {
        {lines(HttpStream::maxHeaderLines, 10), 0, "as many lines as allowed"},
        {lines(HttpStream::maxHeaderLines + 1, 10), 431, "one line too many"},
        {lines(2, 8000), 0, "two long lines within the byte limit"},
        {lines(3, 8000), 431, "a block past the byte limit"},
        // An endless line splits into pieces that count against both limits.
        {std::string(2 * 1024 * 1024, 'a'), 431, "a 2 MB line"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusalOfHeaderBlock(c.block), c.status) << c.what;
}

TEST(HttpStreamTest, EachHeaderBlockIsCountedOnItsOwn)
{
    // Two blocks on one stream (a response after an interim one): the limit is per block.
    std::string block;
    for (int i = 0; i < HttpStream::maxHeaderLines; ++i) block += "A: b\r\n";
    HttpInput in(block + "\r\n" + block + "\r\n");
    for (int round = 0; round < 2; ++round) {
        int n = 0;
        while (in.http.readHeader()) ++n;
        EXPECT_EQ(n, HttpStream::maxHeaderLines);
    }
}

struct StatusCase {
    const char* text;
    int32_t status;
    const char* lineAfter;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HttpStatusCode : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatusCode, ReturnsSecondWordAndCutsTheLine)
{
    const StatusCase& c = GetParam();
    HttpInput in(std::string(c.text) + "\r\n");
    EXPECT_EQ(in.http.readStatusCode(), c.status);
    EXPECT_STREQ(in.http.line, c.lineAfter);
}

INSTANTIATE_TEST_SUITE_P(Lines, HttpStatusCode,
                         ::testing::Values(StatusCase{"HTTP/1.0 404 Not Found", 404, "HTTP/1.0 404"},
                                           StatusCase{"ICY 200 OK", 200, "ICY 200"},
                                           StatusCase{"HTTP/1.1    302   Found", 302, "HTTP/1.1    302"},
                                           StatusCase{"HTTP/1.0 abc def", 0, "HTTP/1.0 abc"},
                                           StatusCase{"HTTP/1.0 ", 0, "HTTP/1.0 "},
                                           StatusCase{"NOSPACE", 0, "NOSPACE"},
                                           StatusCase{"", 0, ""}));

class HttpExpectStatus : public ::testing::Test {
protected:
    void SetUp() override { logSwitches().set(LogSwitches::errorsBit, true); }
    void TearDown() override { logSwitches().set(LogSwitches::errorsBit, false); }
    FakeServices fake;
    RecordingAppHost host;
};

TEST_F(HttpExpectStatus, MatchingStatusPasses)
{
    HttpInput in("HTTP/1.0 200 OK\r\n");
    EXPECT_TRUE(in.http.expectStatus(200));
    EXPECT_TRUE(host.lines().empty());
}

TEST_F(HttpExpectStatus, OtherStatusIsLoggedAndThrows)
{
    HttpInput in("HTTP/1.0 503 Service Unavailable\r\n");
    try {
        in.http.expectStatus(200);
        FAIL() << "expected StreamException";
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "Unexpected HTTP response");
    }
    auto lines = host.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogType::Error);
    EXPECT_EQ(lines[0].second, "Unexpected HTTP: HTTP/1.0 503");
}

TEST(HttpStreamTest, LineHasHeaderIgnoresCaseAndPosition)
{
    // Repeated first letters and a name cut by the end of the line test the scan itself.
    for (const char* text : {"COOKIE: id=1", "Set-Cookie: id=2", "X-Note: a cookie inside", "x: cCcOoKiE", "a:cookie"}) {
        HttpInput in(std::string(text) + "\r\n");
        in.http.readHeader();
        EXPECT_TRUE(in.http.lineHasHeader("cookie")) << text;
    }
    for (const char* text : {"Host: example", "x: cooki", "c"}) {
        HttpInput in(std::string(text) + "\r\n");
        in.http.readHeader();
        EXPECT_FALSE(in.http.lineHasHeader("cookie")) << text;
        EXPECT_FALSE(in.http.lineHasHeader("")) << "an empty name names no header";
    }
}

TEST(HttpStreamTest, LineStartsWithIsExact)
{
    HttpInput upper("GET /stream/abc HTTP/1.0\r\n");
    upper.http.readHeader();
    EXPECT_TRUE(upper.http.lineStartsWith("GET /"));
    EXPECT_FALSE(upper.http.lineStartsWith("GET /stream/abc HTTP/1.0 and more"));

    HttpInput lower("get /stream/abc HTTP/1.0\r\n");
    lower.http.readHeader();
    EXPECT_FALSE(lower.http.lineStartsWith("GET /"));
}

TEST(HttpStreamTest, RtspStreamReadsLikeHttp)
{
    std::string bytes = "RTSP/1.0 200 OK\r\n";
    BufferStream buffer(bytes.data(), int32_t(bytes.size()));
    RtspStream rtsp(&buffer);
    rtsp.readHeader();
    EXPECT_TRUE(rtsp.lineStartsWith(rtspProtocolPrefix));
    EXPECT_FALSE(rtsp.lineStartsWith(httpProtocolPrefix));
}

struct AuthCase {
    const char* header;
    const char* user;  // expected; "keep" marks buffers left alone
    const char* password;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << '"' << c.header << '"'; }

class HttpBasicAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(HttpBasicAuth, SplitsDecodedCredentialsAtFirstColon)
{
    const AuthCase& c = GetParam();
    HttpInput in(std::string(c.header) + "\r\n");
    ASSERT_TRUE(in.http.readHeader());
    char user[64] = "keep";
    char password[64] = "keep";
    in.http.getBasicAuth(user, password);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HttpBasicAuth,
    ::testing::Values(AuthCase{"Authorization: Basic dXNlcjpzZWNyZXQ=", "user", "secret"},
                      AuthCase{"authorization: bAsIc dXNlcjo=", "user", ""},
                      AuthCase{"Authorization: Basic YTpiOmM=", "a", "b:c"},
                      AuthCase{"Authorization: Basic bm9jb2xvbg==", "keep", "keep"},
                      AuthCase{"Authorization: Digest dXNlcjpzZWNyZXQ=", "keep", "keep"},
                      AuthCase{"Authorization: Basic", "keep", "keep"},
                      AuthCase{"Authorization", "keep", "keep"}));

TEST(HttpStreamTest, BasicAuthIsCutToTheCallersBuffers)
{
    HttpInput in("Authorization: Basic bG9uZ3VzZXJuYW1lOnB3\r\n");  // longusername:pw
    in.http.readHeader();
    char user[5];
    char password[2];
    in.http.getBasicAuth(user, password);
    EXPECT_STREQ(user, "long");
    EXPECT_STREQ(password, "p");
}

TEST(HttpStreamTest, BasicAuthTakesAtMost255EncodedCharacters)
{
    // 'a' * 189 + ":" + 'b' * 200 encodes to far more than 255 characters; only the
    // first 255 (63 whole groups, 189 bytes) are decoded, so no colon is reached.
    std::string plain = std::string(189, 'a') + ":" + std::string(200, 'b');
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t i = 0; i < plain.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(plain[i])) << 16;
        if (i + 1 < plain.size()) v |= uint32_t(uint8_t(plain[i + 1])) << 8;
        if (i + 2 < plain.size()) v |= uint8_t(plain[i + 2]);
        encoded += alphabet[v >> 18 & 63];
        encoded += alphabet[v >> 12 & 63];
        encoded += i + 1 < plain.size() ? alphabet[v >> 6 & 63] : '=';
        encoded += i + 2 < plain.size() ? alphabet[v & 63] : '=';
    }
    HttpInput in("Authorization: Basic " + encoded + "\r\n");
    in.http.readHeader();
    char user[300] = "keep";
    char password[300] = "keep";
    in.http.getBasicAuth(user, password);
    EXPECT_STREQ(user, "keep");
    EXPECT_STREQ(password, "keep");
}

}  // namespace
