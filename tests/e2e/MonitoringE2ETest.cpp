// Monitoring a running node: /metrics as promtool reads it and the JSON status
// as jq reads it, both behind the admin pages' login.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "NodeProcess.h"
#include "support/ServentTestBed.h"
#include "support/TestHttpSource.h"
#include "support/ToolCheck.h"

using namespace std::chrono_literals;

namespace {

// Asks a running node for its metrics and JSON status, then checks the answers by text search and
// with promtool and jq. Requests built by get go out through askNode, or through askFromElsewhere
// when the client must count as remote. bodyOf then strips the response head, since the tools
// accept only the report itself. Headers passed to get must each end in CRLF, because the empty
// line that closes the request follows directly.
std::string get(const std::string& path, const std::string& headers = "")
{
    return "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n";
}

// Gives "" when no empty line ends the head, so a broken answer reaches the tool as empty input.
// The 4 skips the CRLFCRLF itself.
std::string bodyOf(const std::string& response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// With position 0, rfind can match only at the very start and does not search the rest of the
// text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One request from another loopback address, which the node treats as a
// remote client: only 127.0.0.1 is let in without a login.
std::string askFromElsewhere(uint16_t port, const std::string& request)
{
    int fd = connectLoopbackFrom(ipOf(127, 0, 0, 2), port);
    if (fd < 0) return "(no connection)";
    sendText(fd, request);
    // An HTTP/1.0 answer can end with the connection, so reading goes on until the node closes it
    // or 15 seconds pass.
    std::string answer = readUntilClosed(fd, 15s);
    ::close(fd);
    return answer;
}

// A channel the node fetches from a source that never ends, named in Japanese
// with markup, so its texts reach both reports.
void startChannel(NodeProcess& node, TestHttpSource& source)
{
    TestHttpSource::Reply stream;
    stream.bytes = TestHttpSource::icyStream(
        TestHttpSource::readFile(std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/tone.mp3"), 0, "",
        {"content-type: audio/mpeg"});
    stream.repeat = true;
    source.route("/live", stream);
    // The name decodes to 日本 "FM": the plus is a space and %22 a quote, which both reports have to
    // escape. The type and bitrate given here are the values the test later expects.
    askNode(node.port, get("/admin?cmd=fetch&url=" + source.url("/live") +
                           "&name=%E6%97%A5%E6%9C%AC+%22FM%22&type=MP3&bitrate=128"));
}

// Stops after the version, so further Content-Type parameters may follow.
const char* const metricsHead = "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: text/plain; version=0.0.4";

TEST(Monitoring, MetricsAndJsonStatusOfARunningNode)
{
    NodeProcess node{"[Server]\r\nforceIP = 127.0.0.1\r\n[Privacy]\r\npassword = s3cret\r\n"};
    ASSERT_TRUE(node.start()) << node.log();
    TestHttpSource source;
    startChannel(node, source);

    std::string metrics;
    // The fetch request does not wait for the stream, so the report is asked for again until the
    // channel broadcasts. The last answer stays in metrics for the checks below.
    EXPECT_TRUE(waitUntil([&] {
        metrics = askNode(node.port, get("/metrics"));
        return metrics.find("status=\"BROADCAST\",type=\"MP3\"} 1") != std::string::npos;
    })) << metrics;
    EXPECT_TRUE(startsWith(metrics, metricsHead)) << metrics;
    ToolResult check = checkWithTool("promtool check metrics", bodyOf(metrics));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(metrics.find("velmoray_channel_bitrate_kbps{id=\""), std::string::npos);
    EXPECT_NE(metrics.find("name=\"日本 \\\"FM\\\"\""), std::string::npos) << metrics;
    // The newlines tie the match to a whole line, so a value such as 10 or a comment naming the
    // metric does not pass.
    EXPECT_NE(metrics.find("\nvelmoray_channels_relayed 1\n"), std::string::npos);

    std::string json = askNode(node.port, get("/admin?cmd=viewjson"));
    EXPECT_TRUE(startsWith(json, "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: application/json; "
                                 "charset=utf-8\r\n"))
        << json;
    // With -e, jq exits with 0 only if its last result is neither false nor null, so the status
    // carries the verdict. Comparing bitrate with the number 128 also rejects the string "128".
    ToolResult read = checkWithTool(
        "jq -e '.channels_relayed.total == 1 and (.channels_relayed.channel[0] | .name == \"日本 \\\"FM\\\"\" and "
        ".bitrate == 128 and .type == \"MP3\" and .relay.status == \"BROADCAST\") and .servent.uptime >= 0'",
        bodyOf(json));
    EXPECT_EQ(read.status, 0) << read.output << json;
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST(Monitoring, RemoteClientsNeedTheAdminLogin)
{
    struct Case {
        const char* auth;
        std::string headers;
        bool admitted;
    } cases[] = {
        {"cookie", "", false},                                                  // the login page instead
        {"http-basic", "", false},                                              // 401
        {"http-basic", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", false},     // admin:wrong
        {"http-basic", "Authorization: Basic cHJvbTpzM2NyZXQ=\r\n", true},      // prom:s3cret
    };
    // The settings name a password but no user, and the admitted case logs in as prom. Each case
    // gets its own node because authType comes from the settings file it starts with.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + " " + c.headers);
        NodeProcess node{std::string("[Server]\r\nforceIP = 127.0.0.1\r\nauthType = ") + c.auth +
                         "\r\n[Privacy]\r\npassword = s3cret\r\n"};
        ASSERT_TRUE(node.start()) << node.log();
        for (const char* path : {"/metrics", "/admin?cmd=viewjson"}) {
            std::string answer = askFromElsewhere(node.port, get(path, c.headers));
            // Looks for text from inside either report, so a login page or an error answer does
            // not count as one.
            bool gotReport = answer.find("velmoray_uptime_seconds") != std::string::npos ||
                             answer.find("\"servent\":{\"uptime\"") != std::string::npos;
            EXPECT_EQ(gotReport, c.admitted) << path << "\n" << answer;
            if (c.admitted) {
                ToolResult r = checkWithTool(std::string(path) == "/metrics" ? "promtool check metrics" : "jq -e .servent",
                                             bodyOf(answer));
                EXPECT_EQ(r.status, 0) << r.output;
            } else if (std::string(c.auth) == "http-basic") {
                EXPECT_TRUE(startsWith(answer, "HTTP/1.0 401 Unauthorized\r\n")) << answer;
            }
        }
        EXPECT_EQ(node.stop(SIGTERM), 0);
    }
}

}  // namespace
