// The velmoray executable as a user runs it: its listeners, its answers to each
// kind of first line on each port, its filters, its 32 slots and its shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NodeProcess.h"
#include "support/ServentTestBed.h"

namespace {

using namespace std::chrono_literals;

const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Velmoray\"\r\n\r\n";
const std::string badRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";
const std::string unavailable = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
const std::string channelPath = "/stream/0123456789ABCDEF0123456789ABCDEF.mp3";

// What a node answers to one request: the whole answer, its beginning, or its
// beginning on a connection the node keeps open (an admitted encoder, a search).
enum class Match { whole, prefix, stillOpen };

// A case with only two fields needs the exact answer; whether the node then closes is not checked
// for it.
struct Exchange {
    std::string request;
    std::string answer;
    Match match = Match::whole;
};

// Only the beginning of the page's headers, so it is compared as a prefix.
const std::string adminPage = "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: text/html\r\n";
const std::string encoderAdmitted = "OK\r\n";
const std::string shoutcastAdmitted = "OK2\r\nicy-caps:11\r\n\r\nOK\r\n";

void expectAnswer(uint16_t port, const Exchange& c)
{
    // Labels a failure with the request's first 60 bytes, since some requests are thousands of
    // bytes long.
    const std::string what = c.request.substr(0, 60);
    if (c.match == Match::whole) {
        EXPECT_EQ(askNode(port, c.request), c.answer) << what;
        return;
    }
    // A stillOpen case always uses up its 1.5 s when it passes, because askNode() returns early
    // only on a close. A prefix case may take 15 s but must end in a close. With an empty expected
    // answer, as for the unknown channel, the open connection is all that is checked.
    bool closed = false;
    std::string got = askNode(port, c.request, c.match == Match::stillOpen ? 1500ms : 15s, &closed);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << what;
    EXPECT_EQ(closed, c.match == Match::prefix) << what;
}

TEST(Executable, VersionAndHelp)
{
    int status = 0;
    EXPECT_EQ(runVelmoray({"--version"}, &status), "Velmoray/0.119D\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string help = runVelmoray({"--help"}, &status);
    EXPECT_NE(help.find("usage: velmoray [-inifile PATH]"), std::string::npos) << help;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // An unknown option ends with exit code 2 and leaves standard output empty; standard error is
    // not captured here.
    EXPECT_EQ(runVelmoray({"--bogus"}, &status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

class RunningNode : public ::testing::Test {
protected:
    // Each test gets a fresh node. A fatal failure here makes googletest skip the test body, so no
    // test talks to a node that did not start.
    void SetUp() override { ASSERT_TRUE(node.start()) << node.log(); }

    NodeProcess node{"[Privacy]\r\npassword = s3cret\r\n"};
};

TEST_F(RunningNode, BothListenersComeUpWithTheirMasks)
{
    EXPECT_TRUE(node.logged("[DBUG] Starting servers"));
    bool closed = false;
    std::string page = askNode(node.port, "GET / HTTP/1.0\r\n\r\n", 15s, &closed);
    EXPECT_EQ(page.substr(0, adminPage.size()), adminPage);
    EXPECT_NE(page.find("</html>"), std::string::npos);
    EXPECT_TRUE(closed);
    EXPECT_EQ(askNode(uint16_t(node.port + 1), "GET / HTTP/1.0\r\n\r\n"), unauthorized);
}

TEST_F(RunningNode, EachFirstLineKindGetsItsAnswerOnTheFirstPort)
{
    const Exchange cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", adminPage, Match::prefix},
        {"GET /admin?cmd=login&pass=s3cret HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found\r\nSet-Cookie: id=", Match::prefix},
        {"GET /index.html HTTP/1.0\r\nHost: x\r\nAuthorization: Basic czNjcmV0\r\nX-Pass: s3cret\r\n\r\n", badRequest},
        {"GET /rtsp/live HTTP/1.0\r\n\r\n", ""},
        {"PLAY rtsp://host/live RTSP/1.0\r\n", badRequest},
        // An unknown channel is searched for on the network before anything is answered.
        {"GET " + channelPath + " HTTP/1.0\r\n\r\n", "", Match::stillOpen},
        {"GET /admin.cgi?pass=wrong&song=x HTTP/1.0\r\n\r\n", ""},
        // No relay waits for a push.
        {"GIV 3:0123456789ABCDEF0123456789ABCDEF\r\n", "HTTP/1.0 404 Not Found\r\n\r\n"},
        {"GIV 3\r\n", badRequest},
        // A peer handshake without an agent of this kind is refused as the wrong version.
        {"VELMORAY CONNECT/0.1\r\n\r\n", forbidden},
        {"GNUTELLA CONNECT/0.6\r\n\r\n", unavailable},
        {"SOURCE s3cret /live\r\n\r\n", encoderAdmitted, Match::stillOpen},
        {"s3cret\r\n\r\n", shoutcastAdmitted, Match::stillOpen},
        {"POST /admin HTTP/1.0\r\nContent-Length: 0\r\n\r\n", badRequest},
        {"\r\n", badRequest},
        {"FETCH /thing HTTP/1.0\r\n", badRequest},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12), badRequest},
        {std::string(3000, 'Z') + "\r\n", badRequest},
        {"GET /" + std::string(2000, 'q') + " HTTP/1.0\r\n\r\n", badRequest},
    };
    for (const Exchange& c : cases) expectAnswer(node.port, c);

    EXPECT_TRUE(node.logged("[DBUG] GET: Host: x"));
    EXPECT_TRUE(node.logged("[DBUG] GET: Authorization"));
    EXPECT_TRUE(node.logged("[DBUG] GET: X-Pass"));
    std::string log = node.log();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("czNjcmV0"), std::string::npos);

    // The node is still there for the next client.
    EXPECT_EQ(askNode(node.port, "GET / HTTP/1.0\r\n\r\n").substr(0, adminPage.size()), adminPage);
}

TEST_F(RunningNode, SecondPortAdmitsOnlyBroadcasters)
{
    uint16_t second = uint16_t(node.port + 1);
    const Exchange cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", unauthorized},
        {"GET /admin?page=index HTTP/1.0\r\n\r\n", unauthorized},
        {"GET " + channelPath + " HTTP/1.0\r\n\r\n", unauthorized},
        {"GET /channel/0123456789ABCDEF0123456789ABCDEF HTTP/1.0\r\n\r\n", unauthorized},
        {"GET /pls/0123456789ABCDEF0123456789ABCDEF.pls HTTP/1.0\r\n\r\n", unauthorized},
        {"GIV 3:0123456789ABCDEF0123456789ABCDEF\r\n", unauthorized},
        {"VELMORAY CONNECT/0.1\r\n\r\n", unauthorized},
        // What the mask allows gets past the check.
        {"SOURCE s3cret /live\r\n\r\n", encoderAdmitted, Match::stillOpen},
        {"s3cret\r\n\r\n", shoutcastAdmitted, Match::stillOpen},
        // A title update for no channel is taken and answered, so the encoder does not retry.
        {"GET /admin.cgi?pass=s3cret&song=x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n"},
        {"HELLO\r\n", badRequest},
    };
    for (const Exchange& c : cases) expectAnswer(second, c);
}

TEST(NodeFilters, BanAndAdmit)
{
    struct Case {
        const char* what;
        std::string filters;
        std::string answer;
    } cases[] = {
        {"banned loopback", "[Filter]\r\nip = 255.255.255.255\r\nnetwork = Yes\r\n[End]\r\n"
                            "[Filter]\r\nip = 127.0.0.1\r\nban = Yes\r\nnetwork = Yes\r\n[End]\r\n",
         unauthorized},
        {"outside every network", "[Filter]\r\nip = 10.255.255.255\r\nnetwork = Yes\r\n[End]\r\n", unauthorized},
        {"admitted by its own filter", "[Filter]\r\nip = 127.0.0.1\r\nnetwork = Yes\r\n[End]\r\n", adminPage},
    };
    for (const Case& c : cases) {
        NodeProcess node(c.filters);
        ASSERT_TRUE(node.start()) << c.what;
        // The answer is cut to the expected length, so one comparison serves both the complete
        // refusal and the start of the admin page.
        EXPECT_EQ(askNode(node.port, "GET / HTTP/1.0\r\n\r\n").substr(0, c.answer.size()), c.answer) << c.what;
        EXPECT_EQ(node.stop(SIGTERM), 0) << c.what;
    }
}

TEST_F(RunningNode, SilentClientsHoldNoSlotAndAreDroppedAtTheirTimeOut)
{
    // More silent clients than the table has slots besides the two listeners.
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        int fd = connectLoopback(node.port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // They wait for their request without a slot, so a whole request is served meanwhile.
    EXPECT_EQ(askNode(node.port, "GET / HTTP/1.0\r\n\r\n").substr(0, adminPage.size()), adminPage);
    EXPECT_FALSE(node.logged("[EROR] Out of servents"));

    // Each silent client is dropped unanswered after its time-out.
    for (int fd : silent) {
        std::string rest = readUntilClosed(fd, 20s);
        EXPECT_EQ(rest, "");
        ::close(fd);
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            return node.countLoggedMatching(R"(\[EROR\] Incoming Connect error: Timeout \(client 127\.0\.0\.1:\d+\))") == 40;
        },
        10s));
    EXPECT_EQ(askNode(node.port, "GET / HTTP/1.0\r\n\r\n").substr(0, adminPage.size()), adminPage);
}

TEST(NodeShutdown, StopSignalsSaveTheSettingsFile)
{
    for (int signal : {SIGTERM, SIGINT}) {
        NodeProcess node("[Server]\r\nmaxIncoming = 4\r\n[Privacy]\r\npassword = pw\r\n");
        ASSERT_TRUE(node.start());
        int status = node.stop(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal << " status " << status;

        std::string text = readFile(node.settingsFile());
        const std::vector<std::string> expected = {"[Server]\r\n", "serverPort = " + std::to_string(node.port) + "\r\n",
                                        "maxIncoming = 4\r\n", "autoConnect = No\r\n", "[Privacy]\r\n",
                                        "password = pw\r\n", "[Server2]\r\n"};
        for (const std::string& line : expected)
            EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
        // Saving rewrites the whole file, far beyond the few lines it started with.
        EXPECT_NE(text.find("[Filter]\r\n"), std::string::npos);
    }
}

}  // namespace
