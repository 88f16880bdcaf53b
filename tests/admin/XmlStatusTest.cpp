// The XML status report: its tree read back by the project's reader and by
// xmllint, whatever the channels and hosts hold.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "admin/XmlStatus.h"
#include "admin/XmlTreeOracle.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/BufferStream.h"
#include "core/Stream.h"
#include "core/SystemServices.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "stream/TitleUpdate.h"
#include "support/ServentTestBed.h"

namespace {

// Collects a report in memory. Reading yields nothing, since the tests only have it written to.
class StringStream : public Stream {
public:
    int32_t read(void*, int32_t) override { return 0; }
    void write(const void* src, int32_t n) override { text.append(static_cast<const char*>(src), size_t(n)); }
    std::string text;
};

// Returns the first child of that name, or null. A null parent also gives null, so lookups can be
// nested without checking each level.
const XmlNode* childNamed(const XmlNode* parent, const char* name)
{
    for (const XmlNode* c = parent ? parent->child() : nullptr; c; c = c->sibling())
        if (std::strcmp(c->getName(), name) == 0) return c;
    return nullptr;
}

// A null parent counts as 0, the same as an element without children; a test that expects 0 needs
// another check if the element's presence matters.
int childCount(const XmlNode* parent)
{
    int n = 0;
    for (const XmlNode* c = parent ? parent->child() : nullptr; c; c = c->sibling()) ++n;
    return n;
}

// Missing things come back as marker texts instead of a crash or an empty string, so a failed
// comparison shows whether the element or only the attribute was not there. The value is returned
// as the reader holds it, still escaped.
std::string attr(const XmlNode* node, const char* name)
{
    if (!node) return "<no element>";
    // getAttr matches a prefix of the name; look for the exact one.
    for (int32_t i = 0; i < node->attrCount(); ++i)
        if (std::strcmp(node->attrName(i), name) == 0) return node->attrValue(i);
    return "<absent>";
}

// What xmllint says of the document; empty when it is well-formed.
std::string xmllintComplaints(const std::string& document)
{
    // mkstemp() writes the final name into this array, so it must be writable.
    char path[] = "/tmp/velmoray-status-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    {
        // The inner block closes the stream, and so flushes it, before xmllint opens the file;
        // otherwise it could read a cut document.
        std::ofstream out(path, std::ios::binary);
        out << document;
    }
    ::close(fd);
    // xmllint reports errors on standard error, while popen() in read mode passes on only standard
    // output, hence the redirection. With --noout the document itself is not echoed, so any output
    // is a complaint.
    std::string command = std::string("xmllint --noout ") + path + " 2>&1";
    std::string said;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "xmllint cannot be run";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
    // pclose() waits for the command to end, so the file is removed only once xmllint is done with
    // it.
    int status = ::pclose(pipe);
    ::unlink(path);
    // Empty means well-formed to the callers, so a failure that printed nothing has to be given a
    // text of its own.
    if (status != 0 && said.empty()) said = "xmllint failed (is libxml2-utils installed?)";
    return said;
}

// Holds a node without real threads and the parsed form of its last report. A test fills the
// tables through bed and channels, calls report(), then examines doc for the tree and the returned
// text for the exact bytes.
class XmlStatusTest : public ::testing::Test {
protected:
    XmlStatusTest() : bed(std::make_unique<NoThreadServices>()) {}
    ~XmlStatusTest() override
    {
        // Empties the channel slots while bed, which owns them, is still alive.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) channels.channel(i).reset();
    }

    // The whole response, and its document read back into doc.
    std::string report()
    {
        StringStream out;
        writeXmlStatus(bed.context, out);
        size_t body = out.text.find("\r\n\r\n");
        EXPECT_NE(body, std::string::npos);
        std::string xml = out.text.substr(body + 4);
        BufferStream in(xml.data(), int32_t(xml.size()));
        // Starts from a fresh document, so nothing of an earlier report is left in the tree.
        doc = XmlDocument();
        doc.read(in);
        return out.text;
    }

    // The IDs differ only in their first byte. Passing the same description to newChannel() and
    // storeHit() is what ties a hit list to a relayed channel.
    ChannelInfo describe(const char* name, uint8_t idByte)
    {
        ChannelInfo info;
        info.name.set(name);
        info.id.id[0] = idByte;
        info.id.id[15] = 3;
        info.bitrate = 96;
        info.contentType = ContentType::MP3;
        return info;
    }

    ServentTestBed bed;
    // Refers into bed, so it has to be declared after it.
    ChannelManager& channels = bed.channels;
    XmlDocument doc;
};

TEST_F(XmlStatusTest, AnEmptyNodeReportsZeroTotalsAndNoChildren)
{
    bed.state.startTime = bed.fake().getTime() - 75;
    std::string response = report();
    // Finding the text at position 0 means the response begins with exactly these headers,
    // followed directly by the XML declaration.
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: text/xml\r\n"
                             "Connection: close\r\n\r\n<?xml version=\"1.0\" encoding=\"shift_jis\" ?>",
                             0),
              0u)
        << response;

    const XmlNode* root = doc.root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), "velmoray");
    const char* order[] = {"servent", "bandwidth", "connections", "channels_relayed", "channels_found", "host_cache"};
    const XmlNode* c = root->child();
    // Steps through the siblings in parallel with the expected names, which checks the order too.
    // The null check after the loop shows that no seventh element follows.
    for (const char* name : order) {
        ASSERT_NE(c, nullptr) << name;
        EXPECT_STREQ(c->getName(), name);
        c = c->sibling();
    }
    EXPECT_EQ(c, nullptr);

    EXPECT_EQ(attr(childNamed(root, "servent"), "uptime"), "75");
    EXPECT_EQ(attr(childNamed(root, "bandwidth"), "out"), "0");
    EXPECT_EQ(attr(childNamed(root, "bandwidth"), "in"), "0");
    EXPECT_EQ(attr(childNamed(root, "connections"), "total"), "0");
    EXPECT_EQ(attr(childNamed(root, "connections"), "streams"), "0");
    EXPECT_EQ(attr(childNamed(root, "channels_relayed"), "total"), "0");
    EXPECT_EQ(childCount(childNamed(root, "channels_relayed")), 0);
    EXPECT_EQ(attr(childNamed(root, "channels_found"), "total"), "0");
    EXPECT_EQ(childCount(childNamed(root, "channels_found")), 0);
    EXPECT_EQ(childCount(childNamed(root, "host_cache")), 0);
    // The HTTP head is not XML, so the text is cut at the declaration before xmllint sees it.
    EXPECT_EQ(xmllintComplaints(response.substr(response.find("<?xml"))), "");
}

TEST_F(XmlStatusTest, ConnectionCountsComeFromTheServentTable)
{
    // Makes a slot look like a live connection by setting its fields directly; no thread is
    // started.
    auto connect = [&](int32_t slot, int32_t type) {
        Servent& s = bed.table.slot(slot);
        s.type = type;
        s.status = Servent::statusConnected;
        s.thread.active = true;
    };
    connect(0, Servent::typeIn);
    connect(1, Servent::typeOut);
    connect(2, Servent::typeOut);
    connect(3, Servent::typeServer);
    report();
    // One incoming and two outgoing connections make 3; the server slot is in use but does not
    // count.
    EXPECT_EQ(attr(childNamed(doc.root(), "connections"), "total"), "3");
    // Nothing runs behind these flags, so they are taken back before the bed is destroyed.
    for (int32_t i = 0; i < 4; ++i) bed.table.slot(i).thread.active = false;
}

TEST_F(XmlStatusTest, FoundChannelsCarryTheirHitsInSlotOrder)
{
    ChannelInfo quiet = describe("quiet", 0x10);
    ChannelInfo busy = describe("busy", 0x20);
    // Creates a hit list with no hits in it, to see what the totals say for an empty list.
    ASSERT_TRUE(channels.hitLists().newHitList(quiet));
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(0x0A000001u, 7144);
    hit.hops = 2;
    hit.listeners = 4;
    hit.busy = 1;
    hit.setAgent("Agent\"<&");
    ASSERT_TRUE(channels.hitLists().storeHit(busy, hit));
    // The hit is reused, so whatever is not set again carries over from the first host, including
    // its 4 listeners and its agent.
    hit.host = HostAddr(0x0A000002u, 7145);
    hit.hops = 5;
    hit.busy = 0;
    hit.firewalled = 1;
    ASSERT_TRUE(channels.hitLists().storeHit(busy, hit));
    // Both hits were stored before this step, so each of them is 30 old in the report.
    bed.fake().advance(30);

    std::string response = report();
    const XmlNode* found = childNamed(doc.root(), "channels_found");
    EXPECT_EQ(attr(found, "total"), "2");
    ASSERT_EQ(childCount(found), 2);

    const XmlNode* first = found->child();
    EXPECT_EQ(attr(first, "name"), "quiet");
    const XmlNode* noHits = childNamed(first, "hits");
    EXPECT_EQ(attr(noHits, "hosts"), "0");
    // With no hit to compare, closest stays at its starting value of 10000 and furthest at 0. The
    // newest age is the whole clock reading, as if the last hit had come at time 0.
    EXPECT_EQ(attr(noHits, "closest"), "10000");
    EXPECT_EQ(attr(noHits, "furthest"), "0");
    EXPECT_EQ(attr(noHits, "newest"), std::to_string(bed.fake().getTime()));
    EXPECT_EQ(childCount(noHits), 0);
    EXPECT_NE(childNamed(first, "track"), nullptr);

    const XmlNode* hits = childNamed(first->sibling(), "hits");
    EXPECT_EQ(attr(hits, "hosts"), "2");
    // The totals are sums over the two hits: 4 + 4 listeners, 1 + 0 busy and 0 + 1 firewalled. The
    // hop counts 2 and 5 give closest and furthest.
    EXPECT_EQ(attr(hits, "listeners"), "8");
    EXPECT_EQ(attr(hits, "busy"), "1");
    EXPECT_EQ(attr(hits, "firewalled"), "1");
    EXPECT_EQ(attr(hits, "closest"), "2");
    EXPECT_EQ(attr(hits, "furthest"), "5");
    EXPECT_EQ(attr(hits, "newest"), "30");
    ASSERT_EQ(childCount(hits), 2);
    const XmlNode* host = hits->child();
    EXPECT_EQ(attr(host, "ip"), "10.0.0.1:7144");
    EXPECT_EQ(attr(host, "busy"), "1");
    EXPECT_EQ(attr(host, "update"), "30");
    EXPECT_EQ(attr(host->sibling(), "ip"), "10.0.0.2:7145");
    // A host's firewalled flag appears under the attribute name push.
    EXPECT_EQ(attr(host->sibling(), "push"), "1");
    EXPECT_EQ(xmllintComplaints(response.substr(response.find("<?xml"))), "");
}

TEST_F(XmlStatusTest, RelayedChannelsReportTheirCountsAndHosts)
{
    ChannelInfo info = describe("relayed", 0x30);
    Channel* ch = channels.newChannel(info);
    ASSERT_NE(ch, nullptr);
    ch->listeners = 3;
    ch->relays = 2;
    ch->setStatus(ChannelStatus::RECEIVE);
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(0x0A000003u, 7144);
    // Stored under the same description as the channel, so the relay element finds this list by ID
    // and reports one host.
    ASSERT_TRUE(channels.hitLists().storeHit(info, hit));
    ASSERT_NE(channels.newChannel(describe("other", 0x31)), nullptr);

    report();
    const XmlNode* relayed = childNamed(doc.root(), "channels_relayed");
    EXPECT_EQ(attr(relayed, "total"), "2");
    ASSERT_EQ(childCount(relayed), 2);
    const XmlNode* channel = relayed->child();
    EXPECT_EQ(attr(channel, "name"), "relayed");
    EXPECT_EQ(attr(channel, "bitrate"), "96");
    EXPECT_EQ(attr(channel, "type"), "MP3");
    char id[UniqueId::textCapacity];
    info.id.toText(id, sizeof id);
    EXPECT_EQ(attr(channel, "id"), id);
    const XmlNode* relay = childNamed(channel, "relay");
    EXPECT_EQ(attr(relay, "listeners"), "3");
    EXPECT_EQ(attr(relay, "relays"), "2");
    EXPECT_EQ(attr(relay, "hosts"), "1");
    EXPECT_EQ(attr(relay, "status"), "RECEIVE");
    EXPECT_EQ(attr(childNamed(channel->sibling(), "relay"), "hosts"), "0") << "no hit list of that ID";
}

TEST_F(XmlStatusTest, MarkupInNamesStaysInsideTheAttributes)
{
    ChannelInfo info = describe("Tom & \"Jerry\" <live> 'o'", 0x40);
    info.genre.set("a\"b");
    info.desc.set("</channel><evil x=\"1\">");
    info.track.title.set("\"&amp;\"");
    Channel* ch = channels.newChannel(info);
    ASSERT_NE(ch, nullptr);
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(0x0A000004u, 7144);
    hit.setAgent("\"/><x a=\"");
    ASSERT_TRUE(channels.hitLists().storeHit(info, hit));

    std::string response = report();
    // The description tries to close its element and open another; unescaped, it would show up
    // here as a tag.
    EXPECT_EQ(response.find("<evil"), std::string::npos);
    EXPECT_EQ(response.find("\"Jerry\""), std::string::npos);
    EXPECT_EQ(xmllintComplaints(response.substr(response.find("<?xml"))), "");

    // A real parser gives the texts back exactly.
    const XmlNode* channel = childNamed(childNamed(doc.root(), "channels_relayed"), "channel");
    ASSERT_NE(channel, nullptr);
    // The reader leaves the entities in the attribute value, so it is loaded as HTML text and
    // recoded to plain before comparing.
    FixedString name(attr(channel, "name").c_str(), StringKind::Html);
    name.recode(StringKind::Plain);
    EXPECT_STREQ(name.text(), "Tom & \"Jerry\" <live> 'o'");
}

TEST_F(XmlStatusTest, TitleUpdateTextsAreReportedDecoded)
{
    Channel* ch = channels.newChannel(describe("live", 0x50));
    ASSERT_NE(ch, nullptr);
    // Set before the update is applied, since the update goes to broadcasting channels; describe()
    // has already made this one MP3.
    ch->setStatus(ChannelStatus::BROADCAST);
    TitleUpdate update;
    ASSERT_TRUE(parseTitleUpdate("/admin.cgi?pass=pw&song=Two%20Words&url=http%3A%2F%2Fc.example%2F", "pw", update));
    applyTitleUpdate(channels, update);
    // Without URL-escaped text in the channel, the checks for "%20" and "%3A" below would pass
    // without proving anything.
    ASSERT_EQ(ch->infoCopy().track.title.kind, StringKind::Url) << "kept as the update stores it";

    std::string response = report();
    EXPECT_EQ(response.find("%20"), std::string::npos) << response;
    EXPECT_EQ(response.find("%3A"), std::string::npos) << response;
    EXPECT_EQ(xmllintComplaints(response.substr(response.find("<?xml"))), "");
    const XmlNode* track = childNamed(childNamed(childNamed(doc.root(), "channels_relayed"), "channel"), "track");
    ASSERT_NE(track, nullptr) << response;
    // Undoes the HTML escaping of an attribute, so that only URL escapes left in by mistake could
    // make the texts differ.
    auto plain = [&](const char* name) {
        FixedString text(attr(track, name).c_str(), StringKind::Html);
        text.recode(StringKind::Plain);
        return std::string(text.text());
    };
    EXPECT_EQ(plain("title"), "Two Words");
    // The update's url parameter is reported as the track's contact.
    EXPECT_EQ(plain("contact"), "http://c.example/");
}

TEST_F(XmlStatusTest, HostCacheEntriesNameTheirNetworkOnlyWhenSet)
{
    UniqueId network;
    network.fromText("000102030405060708090A0B0C0D0E0F");
    bed.state.hostCache.rememberHost(HostAddr(0x01020304u, 7144), hostServent, 500, UniqueId());
    bed.state.hostCache.rememberHost(HostAddr(0x01020305u, 7150), hostChannel, 600, network);

    std::string response = report();
    const XmlNode* cache = childNamed(doc.root(), "host_cache");
    ASSERT_EQ(childCount(cache), 2);
    const XmlNode* plain = cache->child();
    const XmlNode* withNetwork = plain->sibling();
    // The test does not depend on the order of the cache entries: it finds out which is which by
    // address and swaps them if needed. The count asserted above ensures there are two.
    if (attr(plain, "ip") != "1.2.3.4:7144") std::swap(plain, withNetwork);
    EXPECT_EQ(attr(plain, "ip"), "1.2.3.4:7144");
    EXPECT_EQ(attr(plain, "type"), "SERVENT");
    EXPECT_EQ(attr(plain, "time"), "500");
    EXPECT_EQ(attr(plain, "networkID"), "<absent>");
    // Just ip, type and time: an entry without a network leaves the attribute out instead of
    // writing it empty.
    EXPECT_EQ(plain->attrCount(), 3);
    EXPECT_EQ(attr(withNetwork, "ip"), "1.2.3.5:7150");
    EXPECT_EQ(attr(withNetwork, "type"), "CHANNEL");
    EXPECT_EQ(attr(withNetwork, "networkID"), "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(xmllintComplaints(response.substr(response.find("<?xml"))), "");
}

}  // namespace

// The report is written straight out as text; the tree the same function
// family builds is the reference, and both must give the same bytes for tables
// holding every kind of element (empty and full lists, agents to escape, texts
// whose escaped form is cut to the longest tag, hosts with and without a network).
TEST_F(XmlStatusTest, WrittenReportIsTheTreeWrittenOut)
{
    for (uint8_t c = 0; c < 3; ++c) {
        ChannelInfo info = describe(c == 1 ? "Tom & \"Jerry\"" : "relayed", uint8_t(0x60 + c));
        Channel* ch = channels.newChannel(info);
        ASSERT_NE(ch, nullptr);
        ch->listeners = c;
        ch->setStatus(ChannelStatus::RECEIVE);
    }
    // Each ampersand is written as "&#x26;", six characters for one, so long texts grow well past
    // their stored size.
    std::string huge(FixedString::capacity, '&');  // escaped, five of these pass the longest tag
    ChannelInfo tooLong = describe(huge.c_str(), 0x70);
    tooLong.desc.set(huge.c_str());
    tooLong.genre.set(huge.c_str());
    tooLong.comment.set(huge.c_str());
    tooLong.url.set(huge.c_str());
    ASSERT_TRUE(channels.hitLists().newHitList(describe("quiet", 0x71)));
    // Indexed by the hit number. The set includes a repeated agent, one with markup and a control
    // character, and an empty one.
    const char* agents[] = {"Velmoray/0.119D", "Velmoray/0.119D", "a\"<&\x01z", "", "Other/1"};
    for (uint8_t l = 0; l < 4; ++l) {
        ChannelInfo info = l == 3 ? tooLong : describe("found", uint8_t(0x80 + l));
        for (uint32_t h = 0; h < 5; ++h) {
            ChannelHit hit;
            hit.init();
            hit.host = HostAddr(0x0A000000u + l * 256 + h, uint16_t(7144 + h));
            hit.hops = h;
            hit.listeners = int32_t(h * 3);
            hit.uptime = 1000 + h;
            // The three flags are taken from h so that the five hits differ: 0 has none, 1 is
            // firewalled, 2 is busy, 3 is both and 4 is only stable.
            hit.firewalled = h & 1;
            hit.busy = (h >> 1) & 1;
            hit.stable = h == 4;
            hit.setAgent(agents[h]);
            ASSERT_TRUE(channels.hitLists().storeHit(info, hit));
            // Moves the clock between hits, so that they have different ages in the report.
            bed.fake().advance(7);
        }
    }
    UniqueId network;
    network.fromText("000102030405060708090A0B0C0D0E0F");
    bed.state.hostCache.rememberHost(HostAddr(0x01020304u, 7144), hostServent, 500, UniqueId());
    bed.state.hostCache.rememberHost(HostAddr(0xFF020305u, 65535), hostChannel, 600, network);

    std::string response = report();
    StringStream tree;
    XmlDocument reference;
    // Built from the same tables, with the clock not advanced since report(); otherwise uptime and
    // ages could differ between the two texts.
    reference.setRoot(buildXmlStatus(bed.context));
    reference.write(tree);
    const std::string body = response.substr(response.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, tree.text);
    // The control character 1 comes out as "&#x20;", a space, because XML 1.0 does not allow that
    // character even as a reference.
    EXPECT_NE(body.find("agent=\"a&#x22;&#x3C;&#x26;&#x20;z\""), std::string::npos) << body;
    // The list without hits and the four filled ones make 5. The three relayed channels have no
    // hit lists and add nothing here.
    EXPECT_EQ(attr(childNamed(doc.root(), "channels_found"), "total"), "5");
    EXPECT_EQ(childCount(childNamed(doc.root(), "channels_found")), 5);
    EXPECT_EQ(xmllintComplaints(body), "");
}
