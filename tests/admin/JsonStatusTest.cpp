// The JSON status: what jq reads from it is what the XML report says, texts
// decoded and in UTF-8, whatever the channels and hosts hold.

#include "admin/JsonStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "StatusTestBed.h"
#include "admin/XmlStatus.h"
#include "core/BufferStream.h"
#include "core/FixedString.h"
#include "formats/TextEncoding.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "support/ToolCheck.h"

namespace {

// Every scalar of the document as "path=value" in document order, as jq walks it.
constexpr const char* jqFlatten =
    "jq -r 'paths(scalars) as $p | \"\\($p | map(tostring) | join(\"/\"))=\\(getpath($p))\"'";

// The XML tree flattened the same way: attributes decoded from their HTML form
// into UTF-8; "channel" and "host" repeat, so they are numbered.
void flattenXml(const XmlNode* node, const std::string& path, std::ostringstream& out)
{
    // Attributes come before children, so the lines appear in the order in which jq meets the same
    // members in the JSON text.
    for (int32_t i = 0; i < node->attrCount(); ++i) {
        FixedString value(node->attrValue(i), StringKind::Html);
        value.recode(StringKind::Plain);
        out << path << node->attrName(i) << '=' << textToUtf8(value.text()) << '\n';
    }
    // Numbering restarts at 0 under each parent and only the repeating names use it up, which
    // matches the array indexes of jq. The second channel found thus gives
    // channels_found/channel/1/, and its first host adds hits/host/0/.
    int index = 0;
    for (const XmlNode* c = node->child(); c; c = c->sibling()) {
        std::string name = c->getName();
        bool repeats = name == "channel" || name == "host";
        std::string inner = path + name + "/" + (repeats ? std::to_string(index++) + "/" : "");
        flattenXml(c, inner, out);
    }
}

class JsonStatusTest : public ::testing::Test {
protected:
    // Returns the body alone and leaves the header in head as a side effect, so head is only
    // meaningful after a call.
    std::string json()
    {
        StringStream out;
        writeJsonStatus(node.bed.context, out);
        Response response(out.text);
        head = response.head;
        return response.body;
    }
    std::string xmlFlattened()
    {
        StringStream out;
        writeXmlStatus(node.bed.context, out);
        std::string xml = Response(out.text).body;
        // The stream reads straight from the characters of xml, which therefore has to stay in
        // scope until doc.read is done.
        BufferStream in(xml.data(), int32_t(xml.size()));
        XmlDocument doc;
        doc.read(in);
        std::ostringstream flat;
        // A document that could not be read gives an empty string here, which then fails the
        // comparison with the output of jq.
        if (doc.root()) flattenXml(doc.root(), "", flat);
        return flat.str();
    }

    StatusTestBed node;
    std::string head;
};

TEST_F(JsonStatusTest, HoldsWhatTheXmlReportHoldsInUtf8)
{
    node.fill();
    const std::string document = json();
    EXPECT_EQ(head,
              "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Connection: close\r\n\r\n");

    // Converting from UTF-8 to UTF-8 changes nothing, but iconv exits with an error on any
    // malformed sequence, so the exit status is the verdict.
    ToolResult valid = checkWithTool("iconv -f UTF-8 -t UTF-8 > /dev/null", document);
    EXPECT_EQ(valid.status, 0) << "not UTF-8: " << valid.output;
    // A failure here ends the test, since comparing the output of a jq that rejected the document
    // would only add noise.
    ToolResult flat = checkWithTool(jqFlatten, document);
    ASSERT_EQ(flat.status, 0) << flat.output << document;
    // One comparison of the whole text covers names, values, nesting and order. A field added to
    // only one of the two reports fails here.
    EXPECT_EQ(flat.output, xmlFlattened());
    // The line breaks on both sides make this match a complete line. The agent appears with its
    // quote and backslash as plain characters because jq -r prints decoded strings.
    EXPECT_NE(flat.output.find("\nchannels_found/channel/1/hits/host/0/agent=Agent\"<&\\x\n"), std::string::npos)
        << flat.output;

    // The texts a reader cares about, spelt out once.
    for (const char* check : {
             ".servent.uptime == 105",
             ".channels_relayed.total == 2",
             ".channels_relayed.channel[0].name == \"日本 FM & \\\"Q\\\" <b> back\\\\slash\"",
             ".channels_relayed.channel[0].desc == \"</channel><x a=\\\"1\\\">\"",
             ".channels_relayed.channel[0].relay == {listeners: 3, relays: 2, hosts: 1, status: \"RECEIVE\"}",
             ".channels_relayed.channel[1].name == \"日本 radio\"",
             ".channels_relayed.channel[1].track.title == \"Two Words\"",
             ".channels_relayed.channel[1].track.contact == \"http://c.example/\"",
             ".channels_found.total == 2",
             "[.channels_found.channel[].hits.host[].agent] == [\"Agent\\\"<&\\\\x\", \"Agent\\\"<&\\\\x\"]",
             "[.host_cache.host[] | has(\"networkID\")] | sort == [false, true]",
         }) {
        // With -e, jq exits with a non-zero status when the last result is false or null, so each
        // check can be a plain boolean expression.
        ToolResult r = checkWithTool(std::string("jq -e '") + check + "'", document);
        EXPECT_EQ(r.status, 0) << check << " gave " << r.output;
    }
}

TEST_F(JsonStatusTest, AnEmptyNodeGivesEmptyListsAndControlCharactersAreEscaped)
{
    // No fill() here: the lists have to appear as empty arrays and the totals as 0, not be left
    // out.
    ToolResult empty = checkWithTool(
        "jq -e '.channels_relayed == {total: 0, channel: []} and .channels_found == {total: 0, channel: []} and "
        ".host_cache == {host: []} and .connections == {total: 0, streams: 0}'",
        json());
    EXPECT_EQ(empty.status, 0) << empty.output;

    // The name holds a real tab, and the description below holds a bell, a line feed and a
    // carriage return, all of which JSON forbids unescaped inside a string.
    ChannelInfo info = StatusTestBed::describe("tab\there", 0x50);
    info.desc.set("bell\x07 line\nend\r");
    ASSERT_NE(node.bed.channels.newChannel(info), nullptr);
    const std::string document = json();
    // Looks at the raw text: the bell has no short form and becomes a four-digit escape, while
    // line feed and carriage return use their short ones.
    EXPECT_NE(document.find("\"desc\":\"bell\\u0007 line\\nend\\r\""), std::string::npos) << document;
    // The same strings seen through a parser. The doubled backslashes leave the escapes for jq to
    // decode, so both sides are compared as real control characters.
    ToolResult r = checkWithTool(
        "jq -e '.channels_relayed.channel[0] | .name == \"tab\\there\" and .desc == \"bell\\u0007 line\\nend\\r\"'",
        document);
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
