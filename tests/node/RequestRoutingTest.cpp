/*
 * Checks how an incoming connection is judged by its first line, and what of it reaches the log.
 * The first tests call the line, title and address functions directly with tables of input and
 * expected output. The rest run over real loopback sockets: the Incoming fixture accepts a
 * connection on its own listener, hands it to a servent slot with an allow mask, plays the client
 * and compares the bytes that come back. A slot works on its own thread, so tests wait for it to
 * return to typeNone, or for a channel to change, before they rely on what it left behind.
 */
#include "node/RequestRouting.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <functional>
#include <string>
#include <thread>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/HostAddr.h"
#include "net/TcpSocket.h"
#include "servent/RequestReply.h"
#include "stream/EncoderIntake.h"
#include "stream/TitleUpdate.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"
#include "support/FilterSetup.h"

namespace {

// The refusals are compared byte for byte. They end at the blank line after the headers and have
// no body.
const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Velmoray\"\r\n\r\n";
const std::string badRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";
const std::string unavailable = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
const std::string notFound = "HTTP/1.0 404 Not Found\r\n\r\n";
const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
// The status line an admin page starts with; the pages themselves are the admin tests' business.
const std::string servedPage = "HTTP/1.0 200 OK\r\n";
// Mixes upper and lower case hex digits, so the paths, GIV lines and fromText are fed both.
const std::string channelId = "0123456789ABCDEF0123456789abcdef";

constexpr uint32_t everything = 0xFF;
// The mask of a port for encoders: requests for pages, streams or peers get a 401 on it.
constexpr uint32_t broadcastOnly = NodeSettings::allowBroadcast;

// ---- What reaches the log -------------------------------------------------------------

TEST(FirstLineForLog, NeverShowsAPassword)
{
    // An admin line loses everything from its query on. In a SOURCE line the word after SOURCE is
    // dropped unless it starts with a slash, whatever the password column says, as the word may be
    // a wrong or mistyped password. The column matters for a bare line, which is hidden when it
    // equals the password: "hunter" is still shown against "hunter2".
    struct Case {
        const char* line;
        const char* password;
        const char* shown;
    } cases[] = {
        {"GET /admin?cmd=apply&passnew=abc HTTP/1.0", "", "GET /admin"},
        {"GET /stream/ABC.mp3 HTTP/1.1", "", "GET /stream/ABC.mp3 HTTP/1.1"},
        {"hunter2", "hunter2", ""},
        {"hunter", "hunter2", "hunter"},
        {"", "", ""},
        {"SOURCE hunter2 /live", "", "SOURCE /live"},
        {"SOURCE hunter2", "", "SOURCE"},
        {"SOURCE /live ICE/1.0", "", "SOURCE /live ICE/1.0"},
        {"VELMORAY CONNECT/0.1", "", "VELMORAY CONNECT/0.1"},
    };
    for (const Case& c : cases) {
        char out[firstLineCapacity];
        firstLineForLog(c.line, c.password, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.line;
    }
}

TEST(HeaderLineForLog, ShowsOnlyHarmlessHeadersWholeAndAnyOtherByItsName)
{
    // Works from a list of headers that may be shown, so an unknown one is cut down to its name. A
    // familiar beginning is not enough: ice-name is shown whole and ice-password is not. Spaces
    // around a name are trimmed, and a line without a colon is shown as it is.
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"Authorization: Basic dXNlcjpwdw==", "Authorization"},
        {"authorization:Basic xyz", "authorization"},
        {"Proxy-Authorization: Basic xyz", "Proxy-Authorization"},
        {"Cookie: id=0123", "Cookie"},
        {"Host: localhost:7144", "Host: localhost:7144"},
        {"user-agent: VLC/3.0.18 LibVLC/3.0.18", "user-agent: VLC/3.0.18 LibVLC/3.0.18"},
        {"Icy-MetaData: 1", "Icy-MetaData: 1"},
        {"ice-name: Live Ogg", "ice-name: Live Ogg"},
        {"x-velmoray-port: 7144", "x-velmoray-port: 7144"},
        // Names of a client's own, and headers that may carry secrets.
        {"X-Pass: s3cret", "X-Pass"},
        {"Set-Cookie-Like: x", "Set-Cookie-Like"},
        {"Referer: http://localhost:7144/admin?cmd=apply&passnew=s3cret", "Referer"},
        {"ice-password: s3cret", "ice-password"},
        {"x-velmoray-token: abc", "x-velmoray-token"},
        {" X-Api-Key : k", "X-Api-Key"},
        {"no colon at all", "no colon at all"},
    };
    for (const Case& c : cases) {
        char out[firstLineCapacity];
        headerLineForLog(c.line, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.line;
    }
}

// ---- Encoder and title-update lines ------------------------------------------------------

TEST(SourceLine, PasswordAndMountOfEachStyle)
{
    // Without "ICE/" the text before the last slash is the password, and with no slash all of it
    // is. In the ICE style the mount runs up to "ICE/" and so keeps its trailing space, "/live ",
    // while the password stays empty because it comes with the headers.
    struct Case {
        const char* line;
        bool ice;
        const char* password;
        const char* mount;
    } cases[] = {
        {"SOURCE pw /live", false, "pw", "/live"},
        {"SOURCE pw /a/b", false, "pw /", "/b"},  // the last slash starts the mount and ends the password
        {"SOURCE /live ICE/1.0", true, "", "/live "},
        {"SOURCE everything-else", false, "everything-else", ""},
        {"SOURCE", false, "", ""},
    };
    for (const Case& c : cases) {
        SourceLine parsed;
        parseSourceLine(c.line, parsed);
        EXPECT_EQ(parsed.iceStyle, c.ice) << c.line;
        EXPECT_STREQ(parsed.password, c.password) << c.line;
        EXPECT_STREQ(parsed.mount, c.mount) << c.line;
    }
}

TEST(SourceLine, LongPartsAreCutToTheirCapacity)
{
    std::string line = "SOURCE " + std::string(100, 'p') + " /" + std::string(100, 'm');
    SourceLine parsed;
    parseSourceLine(line.c_str(), parsed);
    // Both parts hold 63 characters. The mount's slash is one of them, so 62 of its hundred
    // letters remain.
    EXPECT_EQ(std::string(parsed.password), std::string(63, 'p'));
    EXPECT_EQ(std::string(parsed.mount), "/" + std::string(62, 'm'));
}

TEST(TitleUpdate, NeedsTheRightPasswordAndASong)
{
    // The parameters may come in either order, but the password must match in full, so "pwx" fails
    // against "pw", and a song must be there.
    struct Case {
        const char* path;
        const char* password;
        bool accepted;
    } cases[] = {
        {"/admin.cgi?pass=pw&mode=updinfo&song=Tune", "pw", true},
        {"/admin.cgi?song=Tune&pass=pw", "pw", true},
        {"/admin.cgi?pass=wrong&song=Tune", "pw", false},
        {"/admin.cgi?pass=pwx&song=Tune", "pw", false},
        {"/admin.cgi?pass=pw", "pw", false},
        {"/admin.cgi?song=Tune", "pw", false},
        {"/admin.cgi?pass=&song=Tune", "", false},  // no password set: nobody may update
    };
    for (const Case& c : cases) {
        TitleUpdate update;
        EXPECT_EQ(parseTitleUpdate(c.path, c.password, update), c.accepted) << c.path;
    }

    TitleUpdate update;
    ASSERT_TRUE(parseTitleUpdate("/admin.cgi?pass=pw&song=A%20B&mount=/live&url=http%3A%2F%2Fx", "pw", update));
    // Values are handed on still percent-encoded; whoever uses the song or the url has to decode
    // it.
    EXPECT_STREQ(update.song, "A%20B");
    EXPECT_TRUE(update.hasMount);
    EXPECT_STREQ(update.mount, "/live");
    EXPECT_TRUE(update.hasUrl);
    EXPECT_STREQ(update.url, "http%3A%2F%2Fx");

    // Reuses the struct filled above on purpose: its mount and url flags were true and must be
    // cleared by the new parse. A url that is present but empty counts as none.
    ASSERT_TRUE(parseTitleUpdate("/admin.cgi?pass=pw&song=A&url=", "pw", update));
    EXPECT_FALSE(update.hasMount);
    EXPECT_FALSE(update.hasUrl);
}

// ---- Base address -------------------------------------------------------------------------

TEST(BaseUrl, LanClientsGetTheListenerAddressOthersTheNodeAddress)
{
    HostAddr own(ipOf(203, 0, 113, 9), 7144);
    uint32_t lan = ipOf(192, 168, 0, 2);
    struct Case {
        uint32_t client;
        const char* url;
    } cases[] = {
        {ipOf(192, 168, 0, 10), "http://192.168.0.2:7144"},
        {ipOf(10, 1, 2, 3), "http://192.168.0.2:7144"},
        {ipOf(172, 31, 0, 1), "http://192.168.0.2:7144"},
        {loopbackIp, "http://192.168.0.2:7144"},
        {ipOf(172, 32, 0, 1), "http://203.0.113.9:7144"},
        {ipOf(8, 8, 8, 8), "http://203.0.113.9:7144"},
        {ipOf(127, 0, 0, 2), "http://203.0.113.9:7144"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The listener address is passed with port 0, yet the URLs end in 7144: the port is taken
        // from the node's own address in both outcomes.
        formatBaseURL(HostAddr(c.client, 5000), HostAddr(lan, 0), own, out, sizeof out);
        EXPECT_STREQ(out, c.url) << HostText(HostAddr(c.client, 0)).text;
    }
}

TEST(BaseUrl, ClientsOverIPv6GetTheAddressTheyCameTo)
{
    auto v6 = [](const char* text) {
        in6_addr bytes{};
        // An ASSERT can't be used in a lambda that returns a value, so a bad literal is reported
        // here and the test carries on.
        EXPECT_EQ(inet_pton(AF_INET6, text, &bytes), 1);
        return HostAddr::fromIPv6(bytes.s6_addr, 0);
    };
    const HostAddr own(ipOf(203, 0, 113, 9), 7144);
    // The node's own address is IPv4, so an IPv6 client is given the address it connected to, even
    // when it is not a local client. The brackets keep the colons of the address apart from the
    // one before the port.
    const struct {
        HostAddr client, local;
        const char* url;
    } cases[] = {
        {v6("2001:db8::5"), v6("2001:db8::1"), "http://[2001:db8::1]:7144"},
        {v6("fe80::5"), v6("fe80::1"), "http://[fe80::1]:7144"},
        {v6("::1"), v6("::1"), "http://[::1]:7144"},
        // An IPv4 client seen through the IPv6 listener is an IPv4 client.
        {v6("::ffff:8.8.8.8"), v6("::ffff:192.168.0.2"), "http://203.0.113.9:7144"},
        {v6("::ffff:192.168.0.10"), v6("::ffff:192.168.0.2"), "http://192.168.0.2:7144"},
    };
    for (const auto& c : cases) {
        char out[64];
        formatBaseURL(c.client, c.local, own, out, sizeof out);
        EXPECT_STREQ(out, c.url) << HostText(c.client).text;
    }
}

// ---- Whole connections through an incoming slot ----------------------------------------------

class Incoming : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        // Bound to address 0 instead of the IPv4 loopback, because the same listener also has to
        // take the connections that exchange makes over IPv6.
        listener.bind(HostAddr(0, port));
        // The encoder and title requests below carry this password, and the log test searches
        // every line for it.
        bed.manager.password.set("s3cret");
    }

    // Connects, hands the accepted side to an incoming slot with that allow
    // mask, sends the request and returns everything answered before the close.
    std::string exchange(uint32_t allowMask, const std::string& request, bool overIPv6 = false)
    {
        int fd = overIPv6 ? connectLoopbackIPv6(port) : connectLoopback(port);
        // A function that returns a string can't use ASSERT; this text equals no expected answer,
        // so the caller's comparison fails and shows the cause.
        if (fd < 0) return "(no connection)";
        // The system completes the connect through the listen queue, so accepting afterwards on
        // the same thread does not block the test.
        std::unique_ptr<Socket> accepted = listener.accept();
        Servent* slot = bed.table.claimSlot();
        // From here the slot owns the accepted socket and serves it on its own thread; the test
        // keeps the client's end.
        slot->acceptIncoming(std::move(accepted), allowMask);
        sendText(fd, request);
        std::string answer = readUntilClosed(fd);
        ::close(fd);
        // The answer can be complete before the slot has finished. Waiting until it is free keeps
        // its last log lines and its place in the table from running into the next request.
        EXPECT_TRUE(waitUntil([&] { return slot->type == Servent::typeNone; })) << request;
        return answer;
    }

    // Like exchange, for an encoder the node takes: reads until the answer has
    // arrived, expects the broadcast channel of that mount to hold the
    // connection, then hangs up (which ends the channel).
    std::string openEncoder(uint32_t allowMask, const std::string& request, const std::string& expected,
                            const char* mount)
    {
        // Can't simply reuse exchange: a connection that is taken as an encoder stays open, so
        // reading until the close would not end.
        int fd = connectLoopback(port);
        if (fd < 0) return "(no connection)";
        std::unique_ptr<Socket> accepted = listener.accept();
        Servent* slot = bed.table.claimSlot();
        slot->acceptIncoming(std::move(accepted), allowMask);
        sendText(fd, request);
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Stops at the expected length or after ten seconds, whichever comes first, so a short
        // answer turns into a failed comparison and not a hang.
        while (answer.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waits at most 100 ms at a time so that the deadline above is looked at again even
            // when nothing arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            // A read may bring more than was still expected. The surplus is kept, so an answer
            // that is too long fails the comparison as well.
            answer.append(buf, size_t(n));
        }
        // Must be checked before the close below, since hanging up ends the channel.
        EXPECT_TRUE(waitUntil([&] { return broadcastOf(mount) != nullptr; })) << request;
        ::close(fd);
        EXPECT_TRUE(waitUntil([&] { return slot->type == Servent::typeNone; })) << request;
        return answer;
    }

    // The broadcast channel of that mount, null when there is none.
    Channel* broadcastOf(const char* mount)
    {
        // Compares the whole mount, so an empty string finds a broadcast without a mount, as a
        // ShoutCast encoder starts it.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
            Channel& ch = bed.channels.channel(i);
            if (ch.isInUse() && ch.getRole() == ChannelRole::BROADCAST && std::strcmp(ch.mountCopy().text(), mount) == 0)
                return &ch;
        }
        return nullptr;
    }

    ServentTestBed bed;
    uint16_t port = 0;
    TcpSocket listener;
};

TEST_F(Incoming, EachFirstLineGetsItsAnswer)
{
    // The same request often appears twice with different masks, to show that a port without the
    // right bit answers 401 where another goes on to look for the page or channel. Several
    // requests stop after the first line, without the blank line that ends the headers, and still
    // get their answer.
    struct Case {
        uint32_t allow;
        std::string request;
        std::string answer;
        const char* logLine;  // a line the connection must have logged, or null
    } cases[] = {
        // Admin interface: admitted requests reach the admin handler, which serves a
        // loopback client its page.
        {everything, "GET / HTTP/1.0\r\n\r\n", servedPage, "HTML client"},
        {broadcastOnly, "GET / HTTP/1.0\r\n", unauthorized, nullptr},
        {everything, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n", servedPage, "Admin client"},
        {everything, "GET /admin/?page=index HTTP/1.0\r\n\r\n", servedPage, "Admin client"},
        {broadcastOnly, "GET /admin?page=index HTTP/1.0\r\n", unauthorized, nullptr},
        // Channel requests: admitted ones look for the channel, which this node does not know.
        {everything, "GET /stream/" + channelId + ".mp3 HTTP/1.0\r\n", notFound, nullptr},
        {broadcastOnly, "GET /stream/" + channelId + ".ogg HTTP/1.0\r\n", unauthorized, nullptr},
        {everything, "GET /channel/" + channelId + " HTTP/1.0\r\n", notFound, nullptr},
        {broadcastOnly, "GET /channel/" + channelId + " HTTP/1.0\r\n", unauthorized, nullptr},
        {everything, "GET /pls/" + channelId + ".pls HTTP/1.0\r\n", notFound, nullptr},
        {broadcastOnly, "GET /pls/" + channelId + ".pls HTTP/1.0\r\n", unauthorized, nullptr},
        // Title updates: a wrong password gets no answer at all.
        {NodeSettings::allowHTML, "GET /admin.cgi?pass=s3cret&song=x HTTP/1.0\r\n", unauthorized, nullptr},
        {everything, "GET /admin.cgi?pass=wrong&song=x HTTP/1.0\r\n", "", nullptr},
        // A right password is answered, with or without a channel to update, so the encoder does not retry.
        {everything, "GET /admin.cgi?pass=s3cret&song=x HTTP/1.0\r\nUser-Agent: E\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n",
         nullptr},
        // Icecast title updates and sources, on a port that takes broadcasts.
        {NodeSettings::allowHTML, "GET /admin/metadata?mode=updinfo&song=x HTTP/1.0\r\n", unauthorized, nullptr},
        {everything, "GET /admin/metadata?mode=updinfo&song=x HTTP/1.0\r\n\r\n", unauthorized, nullptr},
        {everything, "GET /admin/metadata HTTP/1.0\r\n\r\n", badRequest, nullptr},
        {NodeSettings::allowHTML, "PUT /live HTTP/1.1\r\n", unauthorized, nullptr},
        {broadcastOnly, "PUT /live HTTP/1.1\r\n\r\n", unauthorized, "PUT client to /live"},
        {everything, "PUT /live\r\n", badRequest, nullptr},
        // Unknown paths, RTSP. A mount nobody publishes is not found; other paths are bad requests.
        {everything, "GET /index.html HTTP/1.0\r\nHost: here\r\nAuthorization: Basic eDp5\r\n\r\n", badRequest,
         "GET: Host: here"},
        {everything, "GET /live HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n", notFound, "GET: Icy-MetaData: 1"},
        {everything, "GET /radio/high.MP3?player=1 HTTP/1.0\r\n\r\n", notFound, nullptr},
        {everything, "GET /live.ogg HTTP/1.1\r\n\r\n", notFound, nullptr},
        // A browser's icon request: not found, and no error line (Logs).
        {everything, "GET /favicon.ico HTTP/1.1\r\n\r\n", notFound, nullptr},
        {everything, "GET /admin HTTP/1.0\r\n\r\n", badRequest, nullptr},
        {everything, "GET /live/ HTTP/1.0\r\n\r\n", badRequest, nullptr},
        {everything, "GET /" + std::string(63, 'm') + " HTTP/1.0\r\n\r\n", badRequest, nullptr},
        {everything, "GET /rtsp/live HTTP/1.0\r\n", "", nullptr},
        {everything, "DESCRIBE rtsp://host/live RTSP/1.0\r\n", badRequest, nullptr},
        {everything, "OPTIONS * rtsp/1.0\r\n", badRequest, nullptr},
        // Push replies.
        {everything, "GIV 12\r\n", badRequest, nullptr},
        {everything, "GIV\r\n", badRequest, nullptr},
        // A well-formed GIV that no relay waits for.
        {everything, "GIV 12:" + channelId + "\r\n", notFound, "GIV 12, no channels waiting"},
        {broadcastOnly, "GIV 12:" + channelId + "\r\n", unauthorized, nullptr},
        // Peers.
        // A peer handshake that names no agent of this kind is refused as the wrong version.
        {everything, "VELMORAY CONNECT/0.1\r\n\r\n", forbidden, "VELMORAY client"},
        {broadcastOnly, "VELMORAY CONNECT/0.1\r\n", unauthorized, nullptr},
        {everything, "GNUTELLA CONNECT/0.6\r\n", unavailable, nullptr},
        // Encoders (those with the right password: EncodersWithThePasswordStartABroadcast).
        // An ICE encoder's password comes with its headers; without one the encoder refuses it.
        {broadcastOnly, "SOURCE /live ICE/1.0\r\n\r\n", unauthorized, "ICE 1.0 client to /live "},
        {NodeSettings::allowServent, "SOURCE s3cret /live\r\n", unauthorized, nullptr},
        {NodeSettings::allowHTML, "s3cret\r\n", unauthorized, nullptr},
        // Everything else.
        {everything, "POST /admin HTTP/1.0\r\nContent-Length: 0\r\n\r\n", badRequest, "POST: Content-Length: 0"},
        {everything, "\r\n", badRequest, nullptr},
        {everything, "HELLO\r\n", badRequest, nullptr},
        {everything, "get / HTTP/1.0\r\n", badRequest, nullptr},
        {everything, std::string("\x01\x02\xff\xfe\0zz\n", 8), badRequest, nullptr},
    };
    for (const Case& c : cases) {
        std::string answer = exchange(c.allow, c.request);
        // A page is compared by its status line because its body varies. All other answers must
        // match whole, so an empty one means the connection was closed without a byte.
        if (c.answer == servedPage)
            EXPECT_EQ(answer.substr(0, servedPage.size()), servedPage) << c.request;
        else
            EXPECT_EQ(answer, c.answer) << c.request;
        if (c.logLine) {
            EXPECT_TRUE(bed.logged(c.logLine)) << c.logLine;
        }
    }
    // Comes from the /index.html case: its Authorization header is logged by name, without the
    // value.
    EXPECT_TRUE(bed.logged("GET: Authorization"));
}


// The peer protocol is IPv4: over IPv6 no peer, relaying node or push reply
// gets in, while players and the admin pages do (the loopback ::1 being this
// machine, as 127.0.0.1 is).
// Scripts post settings to their own path; any other POST stays a bad request.
TEST_F(Incoming, SettingsArePostedToTheirOwnPath)
{
    const uint32_t everything = 0xFF;
    // The length of 13 covers "maxIncoming=7" exactly, 11 letters, the equals sign and one digit;
    // no line end follows the body.
    const std::string answer =
        exchange(everything, "POST /admin/settings HTTP/1.1\r\nContent-Length: 13\r\n\r\nmaxIncoming=7");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    // The text stops before the value of "saved", which leaves the outcome of writing the settings
    // file open.
    EXPECT_NE(answer.find(R"({"changed":["maxIncoming"],"saved":)"), std::string::npos) << answer;
    EXPECT_EQ(bed.manager.maxIncoming, 7);
    // The path must match to its end, so "settingsx" is refused, and so is a line without an HTTP
    // version. The last case has the right path but comes in on a port whose mask lacks the needed
    // bit.
    const struct {
        uint32_t allow;
        std::string request;
        std::string answer;
    } cases[] = {
        {everything, "POST /admin/settingsx HTTP/1.0\r\nContent-Length: 0\r\n\r\n", badRequest},
        {everything, "POST /admin/settings\r\n\r\n", badRequest},
        {NodeSettings::allowData, "POST /admin/settings HTTP/1.0\r\nContent-Length: 0\r\n\r\n", unauthorized},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.allow, c.request), c.answer) << c.request;
}

TEST_F(Incoming, OverIPv6OnlyTheHttpSideIsServed)
{
    if (!hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    const uint32_t everything = 0xFF;
    // The refusals come from the address family, as the mask allows everything. Over IPv4 the same
    // GNUTELLA line gets a 503, and the GIV and /channel/ lines a 404. The last three requests get
    // as far as the lookup and fail there, just as they do over IPv4.
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"VELMORAY CONNECT/0.1\r\n\r\n", forbidden},
        {"GNUTELLA CONNECT/0.6\r\n\r\n", forbidden},
        {"GIV 12:" + channelId + "\r\n", forbidden},
        {"GET /channel/" + channelId + " HTTP/1.0\r\n\r\n", forbidden},
        {"GET /stream/" + channelId + ".mp3 HTTP/1.0\r\n\r\n", notFound},
        {"GET /live HTTP/1.0\r\n\r\n", notFound},
        {"GET /favicon.ico HTTP/1.0\r\n\r\n", notFound},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(everything, c.request, true), c.answer) << c.request;
    const std::string page = exchange(everything, "GET /admin?page=index HTTP/1.0\r\n\r\n", true);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<b>Information</b>"), std::string::npos) << "the loopback needs no login";
}

TEST_F(Incoming, GivIsHandedToTheRelayWaitingForItsIndex)
{
    ChannelInfo info;
    info.name.set("Waiting", StringKind::Plain);
    info.id.fromText(channelId.c_str());
    Channel* ch = bed.channels.newChannel(info);
    ASSERT_NE(ch, nullptr);
    // Marks the channel as waiting for a push connection with index 12. Zero means that it waits
    // for none.
    ch->pushWaitIndex = 12;

    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    Servent* slot = bed.table.claimSlot();
    slot->acceptIncoming(listener.accept(), everything);
    sendText(fd, "GIV 12:" + channelId + "/Waiting\r\n");
    // The slot's thread hands the socket over, so the test has to wait for it to arrive.
    ASSERT_TRUE(waitUntil([&] { return ch->hasPushSocket(); }));
    // Delivery clears the index, which is why the second GIV further down finds nobody waiting.
    EXPECT_EQ(ch->pushWaitIndex.load(), 0u);
    EXPECT_TRUE(waitUntil([&] { return slot->type == Servent::typeNone; }));
    EXPECT_TRUE(bed.logged("GIV 12 to channel 1"));

    // The slot let go of the connection without closing it: the relay talks on it.
    std::unique_ptr<Socket> given = ch->takePushSocket();
    // The socket now belongs to the test, which takes the relay's part and must close it for the
    // client's read to end.
    ASSERT_NE(given, nullptr);
    given->writeLine("GET /channel/%s HTTP/1.0", channelId.c_str());
    given->close();
    // The relay's request is all the client receives: an accepted GIV gets no answer of its own.
    EXPECT_EQ(readUntilClosed(fd), "GET /channel/" + channelId + " HTTP/1.0\r\n");
    ::close(fd);

    // Nobody waits any more: a second GIV for the same index is refused.
    EXPECT_EQ(exchange(everything, "GIV 12:" + channelId + "\r\n"), notFound);
    ch->reset();
}

TEST_F(Incoming, AFloodOfGivsNobodyAwaitsLeavesTheWaitingRelayItsOwn)
{
    ChannelInfo info;
    info.name.set("Waiting", StringKind::Plain);
    info.id.fromText(channelId.c_str());
    Channel* ch = bed.channels.newChannel(info);
    ASSERT_NE(ch, nullptr);
    ch->pushWaitIndex = 5;
    // All forty carry the right channel id, so the index alone tells them from the awaited one.
    // Index 6 is sent twice, once in place of 5.
    for (int i = 0; i < 40; ++i) {
        const std::string index = std::to_string(i == 5 ? 6 : i);  // every index but the awaited one
        ASSERT_EQ(exchange(everything, "GIV " + index + ":" + channelId + "\r\n"), notFound) << i;
    }
    EXPECT_FALSE(ch->hasPushSocket());
    // A refused GIV must not use up the wait; if it did, the right one sent next would be turned
    // away.
    EXPECT_EQ(ch->pushWaitIndex.load(), 5u);

    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    bed.table.claimSlot()->acceptIncoming(listener.accept(), everything);
    sendText(fd, "GIV 5:" + channelId + "/Waiting\r\n");
    EXPECT_TRUE(waitUntil([&] { return ch->hasPushSocket(); }));
    ::close(fd);
    ch->reset();
}

TEST_F(Incoming, EncodersWithThePasswordStartABroadcast)
{
    // The first encoder names password and mount in a SOURCE line. The second sends the bare
    // password, gets a longer greeting and has no mount; it also shows that the broadcast bit
    // alone is enough to be let in.
    struct Case {
        uint32_t allow;
        std::string request;
        std::string answer;
        const char* logLine;
        const char* mount;
    } cases[] = {
        {everything, "SOURCE s3cret /live\r\n\r\n", "OK\r\n", "ICY client to /live", "/live"},
        {broadcastOnly, "s3cret\r\n\r\n", "OK2\r\nicy-caps:11\r\n\r\nOK\r\n", "ShoutCast client", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openEncoder(c.allow, c.request, c.answer, c.mount), c.answer) << c.request;
        EXPECT_TRUE(bed.logged(c.logLine)) << c.logLine;
    }
}

TEST_F(Incoming, AnEncoderOutlivesTheRequestDeadline)
{
    // The deadline covers the request alone: once its headers are in, the
    // encoder's silence is judged by the socket's time-out, not the deadline.
    bed.manager.requestDeadline = 200;
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    Servent* slot = bed.table.claimSlot();
    slot->acceptIncoming(listener.accept(), everything);
    ASSERT_TRUE(sendText(fd, "SOURCE s3cret /live\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return broadcastOf("/live") != nullptr; }));
    // The encoder stays silent for 600 ms against a deadline set to 200, and its channel must
    // still be there afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_NE(broadcastOf("/live"), nullptr);
    EXPECT_FALSE(bed.loggedContaining("Request deadline"));
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return slot->type == Servent::typeNone; }));
}

TEST_F(Incoming, AnOversizedHeaderBlockIsRefused)
{
    std::string headers;
    // Two ways to be too big: 200 short lines, which come to less than 3 KB together, and below
    // that a single line of 64 KB.
    for (int i = 0; i < 200; ++i) headers += "X-Filler: " + std::to_string(i) + "\r\n";
    EXPECT_EQ(exchange(everything, "GET /admin?cmd=viewxml HTTP/1.0\r\n" + headers + "\r\n"),
              "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");
    EXPECT_EQ(exchange(everything, "GET /admin?cmd=viewxml HTTP/1.0\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n"),
              "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");
}

TEST_F(Incoming, LogLinesNeverCarryThePassword)
{
    // The password is sent along each route it can take: in a query, as a bare line, in a SOURCE
    // line and in headers.
    exchange(everything, "GET /admin?cmd=login&pass=s3cret HTTP/1.0\r\n\r\n");
    EXPECT_EQ(openEncoder(everything, "s3cret\r\n\r\n", "OK2\r\nicy-caps:11\r\n\r\nOK\r\n", ""),
              "OK2\r\nicy-caps:11\r\n\r\nOK\r\n");
    EXPECT_EQ(openEncoder(everything, "SOURCE s3cret /live\r\n\r\n", "OK\r\n", "/live"), "OK\r\n");
    exchange(everything, "GET /x HTTP/1.0\r\nAuthorization: Basic czNjcmV0\r\nCookie: id=s3cret\r\n\r\n");
    // Without these two checks an empty log would pass the loop below with nothing to look at.
    ASSERT_TRUE(bed.loggedContaining("HTTP from 127.0.0.1:"));
    ASSERT_TRUE(bed.loggedContaining("'GET /admin'"));
    for (const std::string& line : bed.logLines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // The Authorization header carried the password in this encoded form, which must stay out
        // of the log just as the plain one does.
        EXPECT_EQ(line.find("czNjcmV0"), std::string::npos) << line;
    }
}

TEST_F(Incoming, EmptyPasswordNeverMatchesALine)
{
    bed.manager.password.set("");
    // An empty line equals an empty password as text. It must still count as a bad request and not
    // as a ShoutCast login.
    EXPECT_EQ(exchange(everything, "\r\n"), badRequest);
    EXPECT_FALSE(bed.logged("ShoutCast client"));
}

TEST_F(Incoming, FiltersDecideBeforeTheAllowBits)
{
    AddressFilterTable& filters = bed.manager.filters;
    // Banned, although the listener allows everything.
    addFilter(filters, loopbackIp, AddressFilter::flagBan);
    // A banned host gets the same 401 as one whose allow bit is missing, so the answer does not
    // tell the two apart.
    EXPECT_EQ(exchange(everything, "GET / HTTP/1.0\r\n"), unauthorized);

    // No network filter covers the host.
    setFilters(filters, {{ipOf(10, 255, 255, 255), AddressFilter::flagNetwork}});
    // The one network filter now in the table is for addresses beginning with 10, while the client
    // comes from 127.0.0.1. Not being banned is therefore not enough: a network filter has to
    // cover the host.
    EXPECT_EQ(exchange(everything, "GET / HTTP/1.0\r\n"), unauthorized);

    // Admitted again.
    filters.setDefaultFilters();
    EXPECT_EQ(exchange(everything, "GET / HTTP/1.0\r\n\r\n").substr(0, servedPage.size()), servedPage);
}

TEST_F(Incoming, GnutellaPeersAreRefusedEvenInGnutellaModeAtTheIncomingLimit)
{
    bed.manager.gnutellaMode = true;
    bed.manager.maxIncoming = 1;
    // Stands in the table as a connected incoming peer with no thread or socket behind it, which
    // fills the limit of 1.
    Servent& peer = bed.table.slot(20);
    peer.type = Servent::typeIn;
    peer.status = Servent::statusConnected;
    peer.thread.active = true;
    EXPECT_EQ(exchange(everything, "GNUTELLA CONNECT/0.6\r\n"), unavailable);
    // At the limit the refusal comes before the client is logged, so this line can first appear
    // after the second attempt.
    EXPECT_FALSE(bed.logged("GNUTELLA client"));

    // Clearing the active flag is enough to lower the count to 0; the type and status may stay.
    peer.thread.active = false;
    // Below the limit it goes on to the peer handshake, which wants an agent of this kind.
    EXPECT_EQ(exchange(everything, "GNUTELLA CONNECT/0.6\r\n\r\n"), forbidden);
    EXPECT_TRUE(bed.logged("GNUTELLA client"));
}

TEST_F(Incoming, FirstLinesOfAnyLengthAreCutNotOverrun)
{
    // 1022 bytes of the first line are taken; the rest is read as the next line.
    std::string path = "/" + std::string(1500, 'a');
    // "GET /" and 1017 letters fill the 1022 bytes, so the first line has no HTTP version and is a
    // bad request. The other 483 letters are read as a header line, which is the "GET: aaaa"
    // looked for below.
    EXPECT_EQ(exchange(everything, "GET " + path + " HTTP/1.0\r\n\r\n"), badRequest);
    EXPECT_TRUE(bed.loggedContaining("GET: aaaa"));
    // One byte below the 1022 that are taken, to cover a line that just fits.
    EXPECT_EQ(exchange(everything, std::string(1021, 'x') + "\r\n"), badRequest);
}

TEST_F(Incoming, LocalBaseUrlOfALoopbackClientUsesTheListenerAddress)
{
    // A public address that must not show up in the result: a loopback client is sent to the
    // address it reached.
    bed.state.ownIP = ipOf(203, 0, 113, 9);
    bed.manager.serverPort = 7200;
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    Servent& s = bed.table.slot(0);
    s.setSocket(listener.accept());
    char url[64];
    localBaseURL(s, url, sizeof url);
    // The port is the configured 7200 and not the free port this test really listens on.
    EXPECT_STREQ(url, "http://127.0.0.1:7200");
    ::close(fd);

    s.reset(true);
    // The address is read from the connection, so a slot that has been reset has none to offer and
    // the call throws.
    EXPECT_THROW(localBaseURL(s, url, sizeof url), StreamException);
}

}  // namespace

// An HTTP/1.1 client that cannot see where an answer ends takes the close as
// its end and counts the answer as cut short; its admin answers say their
// length. HTTP/1.0 answers stay as they always were.
TEST_F(Incoming, AdminAnswersToHttp11ClientsTellTheirLength)
{
    struct Case {
        const char* request;
        bool sized;
    } cases[] = {
        {"GET /admin?page=index HTTP/1.1\r\nHost: here\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: here\r\n\r\n", true},
        {"GET /admin?cmd=clearlog HTTP/1.1\r\nHost: here\r\nConnection: close\r\n\r\n", true},
        {"GET /admin?page=index HTTP/1.0\r\n\r\n", false},
        {"GET /admin?cmd=clearlog HTTP/1.0\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        const std::string answer = exchange(everything, c.request);
        const size_t headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << c.request << answer;
        // Keeps the line end of the last header, so that every header line in the text is
        // complete.
        const std::string head = answer.substr(0, headEnd + 2);
        // The leading line break makes sure the match is at the start of a header line and not
        // inside another header's name or value.
        const size_t at = head.find("\r\nContent-Length: ");
        if (!c.sized) {
            // Without a length the client recognises the end of the answer by the close, as
            // HTTP/1.0 clients expect.
            EXPECT_EQ(at, std::string::npos) << c.request;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << c.request << head;
        // 18 is the length of the text searched for, line break included, so the number starts
        // there and stoul stops at the line end. The body begins 4 bytes after headEnd, behind the
        // blank line, and must be exactly that long.
        EXPECT_EQ(std::stoul(head.substr(at + 18)), answer.size() - (headEnd + 4)) << c.request;
    }
}
