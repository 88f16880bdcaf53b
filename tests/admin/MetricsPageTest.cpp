// The metrics page: promtool accepts it, and its samples are the node's figures.

#include "admin/MetricsPage.h"

#include <gtest/gtest.h>

#include <string>

#include "StatusTestBed.h"
#include "support/ToolCheck.h"

namespace {

class MetricsPageTest : public ::testing::Test {
protected:
    // Renders the page from the node's current state. The header goes to head and only the body is
    // returned, since promtool must not see the HTTP lines.
    std::string metrics()
    {
        StringStream out;
        writeMetrics(node.bed.context, out);
        Response response(out.text);
        head = response.head;
        return response.body;
    }

    StatusTestBed node;
    std::string head;
};

bool hasLine(const std::string& text, const std::string& line)
{
    // Matches a whole line, so a figure of 2 is not found in 20. The second test is for the very
    // first line, which has no line break before it. Either way the line must end in one.
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST_F(MetricsPageTest, PromtoolAcceptsItAndItCarriesTheNodesFigures)
{
    node.fill();
    const std::string text = metrics();
    EXPECT_EQ(head,
              "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Connection: close\r\n\r\n");
    // promtool can comment on a page as well as reject it, so the output has to be empty besides
    // the exit status being 0.
    ToolResult check = checkWithTool("promtool check metrics", text);
    EXPECT_EQ(check.status, 0) << check.output << text;
    EXPECT_EQ(check.output, "");

    // The identifiers are the bytes fill() sets: 0x30 or 0x31 first, 0x03 last and zeros between,
    // giving 32 hex digits. Quotes and backslashes in the label are escaped, while markup
    // characters stay as they are.
    const std::string first = "id=\"30000000000000000000000000000003\",name=\"日本 FM & \\\"Q\\\" <b> back\\\\slash\"";
    const std::string second = "id=\"31000000000000000000000000000003\",name=\"日本 radio\"";
    // The literals are wrapped in std::string because a braced list in a range-for needs one
    // element type, and the concatenated entries already are strings.
    for (const std::string& line : {
             std::string("velmoray_uptime_seconds 105"),
             std::string("velmoray_channels_relayed 2"),
             std::string("velmoray_channels_found 2"),
             std::string("velmoray_host_cache_servents 1"),
             std::string("velmoray_connections{direction=\"in\"} 0"),
             "velmoray_channel_listeners{" + first + "} 3",
             "velmoray_channel_relays{" + first + "} 2",
             "velmoray_channel_hosts{" + first + "} 1",
             "velmoray_channel_hosts{" + second + "} 0",
             "velmoray_channel_bitrate_kbps{" + first + "} 96",
             "velmoray_channel_status{" + first + ",status=\"RECEIVE\",type=\"OGG\"} 1",
             "velmoray_channel_status{" + second + ",status=\"BROADCAST\",type=\"MP3\"} 1",
             std::string("velmoray_packets_total{function=\"query\",direction=\"in\"} 5"),
             std::string("velmoray_packets_by_hops_total{hops=\"3\"} 7"),
             std::string("velmoray_bytes_total{direction=\"out\"} 123456"),
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
}

// With no channels there are no samples to show, yet the type lines must still be there.
TEST_F(MetricsPageTest, AnEmptyNodeStillDeclaresEveryFamily)
{
    const std::string text = metrics();
    ToolResult check = checkWithTool("promtool check metrics", text);
    EXPECT_EQ(check.status, 0) << check.output << text;
    // The expected type is derived from the name: a family ending in _total is a counter, the
    // others are gauges.
    for (const char* family : {"velmoray_channel_listeners", "velmoray_channel_status", "velmoray_peer_packets_total"})
        EXPECT_TRUE(hasLine(text, std::string("# TYPE ") + family + (std::string(family).ends_with("_total") ? " counter" : " gauge")))
            << family;
    EXPECT_TRUE(hasLine(text, "velmoray_channels_relayed 0"));
    // The opening brace matters: it occurs only in a labelled sample, whereas the bare name is
    // also in the type line checked above.
    EXPECT_EQ(text.find("velmoray_channel_listeners{"), std::string::npos);
}

}  // namespace
