/*
 * Writes the node's status as an XML document straight to a stream, HTTP head included. The
 * figures and relayed channels come from a StatusSnapshot, while the found channels and the host
 * cache are copied from the node as their sections are reached. All text passes through one
 * ReportText, which holds it back until its buffer is full, so the final flush is part of the
 * report. Small elements are built as trees first, whereas hits and cached hosts are appended
 * directly as text.
 */
#include "admin/XmlStatus.h"

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "admin/PageSnapshots.h"
#include "admin/StatusSnapshot.h"
#include "servent/NodeContext.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/HostAddr.h"
#include "core/SystemServices.h"
#include "core/Stream.h"
#include "formats/HttpVocabulary.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "settings/HostCache.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"

namespace {

// The written report, gathered in one large buffer and handed to the stream a
// buffer at a time. The full tables make some 40,000 host elements: each is
// appended here as text, with no element object, parse or allocation of its own.
class ReportText {
public:
    static constexpr size_t capacity = 64 * 1024;

    // The buffer is left uninitialised, since only the first used bytes are ever read. Head lines
    // end as the stream is set to end its own.
    explicit ReportText(Stream& stream)
        : out(stream), buffer(std::make_unique_for_overwrite<char[]>(capacity)), lineEnd(stream.crlf ? "\r\n" : "\n")
    {
    }

    // Appends n bytes, flushing first when they do not fit. With 65,500 bytes used, 36 are free,
    // so a text of 100 sends the buffer and is then copied to its start. A text larger than the
    // whole buffer goes directly to the stream, after the flush so that the order is kept.
    void bytes(const char* text, size_t n)
    {
        if (n > capacity - used) {
            flush();
            if (n > capacity) {
                out.write(text, int32_t(n));
                return;
            }
        }
        std::memcpy(buffer.get() + used, text, n);
        used += n;
    }
    // Takes the length from the array type and drops the terminator, so it is meant for string
    // literals; a partly filled char buffer would be written whole.
    template <size_t N>
    void literal(const char (&text)[N])
    {
        bytes(text, N - 1);
    }
    void text(const char* value) { bytes(value, std::strlen(value)); }
    void number(long long value)
    {
        // The longest value has 20 characters with its sign. to_chars adds no terminator, so the
        // length comes from the end pointer.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        bytes(digits, size_t(end - digits));
    }
    // A line as Stream::writeLine ends it.
    void line(const char* value)
    {
        text(value);
        text(lineEnd);
    }
    // An attribute given as its lead (" name=\"") and its value, which is
    // ready to stand between quotes.
    template <size_t N>
    void field(const char (&lead)[N], const char* value)
    {
        bytes(lead, N - 1);
        text(value);
        literal("\"");
    }
    template <size_t N>
    void field(const char (&lead)[N], long long value)
    {
        bytes(lead, N - 1);
        number(value);
        literal("\"");
    }
    void attribute(const char* name, const char* value)
    {
        literal(" ");
        text(name);
        literal("=\"");
        text(value);
        literal("\"");
    }
    // "a.b.c.d:port", as HostAddr::toText writes it.
    void address(const HostAddr& host)
    {
        for (int i = 0; i < 4; ++i) {
            if (i) literal(".");
            number(host.octet(i));
        }
        literal(":");
        number(host.port);
    }

    // An element made as a tree (the few per channel), written as XmlNode::write writes it.
    void element(const XmlNode& node)
    {
        // Writes a node and, by recursion, its children in sibling order. Without content or
        // children it takes the short form ending in a slash; otherwise content comes before the
        // children. Content and attribute values are copied as they are, so they must already be
        // escaped.
        opening(node);
        if (!node.content() && !node.child()) {
            literal("/>\n");
            return;
        }
        literal(">\n");
        if (node.content()) text(node.content());
        for (const XmlNode* c = node.child(); c; c = c->sibling()) element(*c);
        closing(node);
    }
    // Leaves the tag unfinished after the attributes: the caller adds either the closing bracket
    // or the short ending.
    void opening(const XmlNode& node)
    {
        literal("<");
        text(node.getName());
        for (int32_t i = 0; i < node.attrCount(); ++i) attribute(node.attrName(i), node.attrValue(i));
    }
    void closing(const XmlNode& node)
    {
        literal("</");
        text(node.getName());
        literal(">\n");
    }

    // There is no flush on destruction, so whoever writes the report must call this after the last
    // append or lose the tail.
    void flush()
    {
        if (used) out.write(buffer.get(), int32_t(used));
        used = 0;
    }

private:
    Stream& out;
    std::unique_ptr<char[]> buffer;
    size_t used = 0;
    const char* lineEnd;
};

// The escaped agent of the previous host: most hosts of a list run the same
// agent, so its escaping is done once per run of equal agents.
class AgentCache {
public:
    const char* escaped(const char (&agent)[ChannelHit::agentCapacity])
    {
        // The valid flag is needed because raw starts as zeros: an empty agent would otherwise
        // match before its value was made. The whole array is compared, so equal names with
        // different bytes after the terminator are merely escaped again.
        if (!valid || std::memcmp(agent, raw, sizeof raw) != 0) {
            std::memcpy(raw, agent, sizeof raw);
            char plain[ChannelHit::agentCapacity];
            // The agent may fill its array without a terminator, so a copy is terminated before it
            // is read as a string.
            std::memcpy(plain, agent, sizeof plain);
            plain[sizeof plain - 1] = 0;
            value = xmlAttributeValue(plain);
            valid = true;
        }
        // The pointer is good until a call with a different agent replaces the value; writeHits
        // copies the text at once.
        return value.text();
    }

private:
    char raw[ChannelHit::agentCapacity] = {};
    FixedString value;
    bool valid = false;
};

// The "hits" element of a list and its "host" children, as HitList::makeElement makes them.
void writeHits(ReportText& out, const HitList& list, uint32_t now, AgentCache& agents)
{
    const HitList::Counts c = list.counts();
    out.literal("<hits");
    out.field(" listeners=\"", c.listeners);
    out.field(" hosts=\"", c.hits);
    out.field(" busy=\"", c.busy);
    out.field(" stable=\"", c.stable);
    out.field(" firewalled=\"", c.firewalled);
    out.field(" closest=\"", int32_t(list.closestHops()));
    out.field(" furthest=\"", int32_t(list.furthestHops()));
    // The signed conversion keeps a small negative age readable: a hit stamped one second after
    // now gives 4294967295 unsigned, written as -1.
    out.field(" newest=\"", int32_t(now - list.newestHitTime()));
    if (c.hits == 0) {
        out.literal("/>\n");
        return;
    }
    out.literal(">\n");
    for (const ChannelHit& h : list.hits) {
        // Unused slots lie among the hits and are passed over.
        if (h.isEmpty()) continue;
        out.literal("<host ip=\"");
        out.address(h.host);
        out.literal("\"");
        out.field(" hops=\"", int32_t(h.hops));
        out.field(" listeners=\"", h.listeners);
        out.field(" uptime=\"", int32_t(h.uptime));
        out.field(" skips=\"", int32_t(h.skips));
        out.field(" push=\"", h.firewalled ? 1 : 0);
        out.field(" busy=\"", h.busy ? 1 : 0);
        out.field(" stable=\"", h.stable ? 1 : 0);
        out.field(" agent=\"", agents.escaped(h.agent));
        out.field(" update=\"", int32_t(now - h.time));
        out.literal("/>\n");
    }
    out.literal("</hits>\n");
}

void writeRelayedChannels(ReportText& out, const StatusSnapshot& status)
{
    // The tag stays open until the first element is ready, because only then is it known whether
    // the section has children. If none follows, the short form ends it.
    out.literal("<channels_relayed");
    out.field(" total=\"", status.relayedTotal);
    bool any = false;
    for (int32_t i = 0; i < status.relayedCount; ++i) {
        const RelayedChannel& r = status.relayed[size_t(i)];
        const ChannelSnapshot& ch = r.channel;
        std::unique_ptr<XmlNode> element;
        // The element is built completely before any of it is written, so a failure leaves no
        // partial text behind. The total attribute can thus exceed the number of elements.
        try {
            element = ch.info.makeRelayChannelElement(r.uptime, ch.listeners, ch.relays, r.hosts, ch.status);
        } catch (const StreamException&) {
            continue;  // an element that cannot be made is left out
        }
        if (!any) out.literal(">\n");
        any = true;
        out.element(*element);
    }
    if (any) out.literal("</channels_relayed>\n"); else out.literal("/>\n");
}

void writeFoundChannels(ReportText& out, NodeContext& node)
{
    const HitListTable& lists = node.channels.hitLists();
    out.literal("<channels_found");
    out.field(" total=\"", lists.countHitLists());
    // One list is copied at a time, so hits keep arriving while the report is
    // written; a list gone meanwhile is left out.
    HitListIds ids;
    ids.read(lists);
    auto copy = std::make_unique<HitListCopy>();
    // Shared by all lists, so a run of equal agents may continue from one list into the next.
    AgentCache agents;
    // Read once for the whole section, so hits arriving while it is written can be newer than this
    // time.
    const uint32_t now = node.sys.getTime();
    bool any = false;
    for (int32_t i = 0; i < ids.count; ++i) {
        if (!copy->read(lists, ids.ids[size_t(i)])) continue;
        const HitList& list = copy->list;
        std::unique_ptr<XmlNode> channel, track;
        // Both elements are made before the channel's tag goes out; if the track failed after
        // that, the tag would be left without its end.
        try {
            channel = list.info.makeChannelElement(0);
            track = list.info.makeTrackElement();
        } catch (const StreamException&) {
            continue;
        }
        if (!any) out.literal(">\n");
        any = true;
        // The channel is written in two halves so that the hits, which have no tree, can stand
        // inside it ahead of the track.
        out.opening(*channel);
        out.literal(">\n");
        writeHits(out, list, now, agents);
        out.element(*track);
        out.closing(*channel);
    }
    if (any) out.literal("</channels_found>\n"); else out.literal("/>\n");
}

void writeHostCache(ReportText& out, NodeContext& node)
{
    std::array<HostCacheEntry, HostCache::capacity> entries;
    // Fills a local array, so the entries are formatted from copies.
    node.state.hostCache.snapshot(entries);
    out.literal("<host_cache");
    bool any = false;
    for (const HostCacheEntry& entry : entries) {
        if (!entry.isUsed()) continue;
        if (!any) out.literal(">\n");
        any = true;
        out.literal("<host ip=\"");
        out.address(entry.address);
        out.literal("\"");
        out.field(" type=\"", hostTypeName(entry.type));
        out.field(" time=\"", int(entry.time));
        // The attribute is omitted when the identifier is all zero.
        if (entry.networkID.isNonZero()) {
            char network[UniqueId::textCapacity];
            entry.networkID.toText(network, sizeof network);
            out.field(" networkID=\"", network);
        }
        out.literal("/>\n");
    }
    if (any) out.literal("</host_cache>\n"); else out.literal("/>\n");
}

}  // namespace

void writeXmlStatus(NodeContext& node, Stream& out)
{
    // The HTTP head goes through the same buffer as the document, so both leave in order and a
    // short report needs only one write.
    ReportText report(out);
    report.line(httpStatusOk);
    char line[128];
    std::snprintf(line, sizeof line, "%s %s", headerServer, velmorayAgent);
    report.line(line);
    std::snprintf(line, sizeof line, "%s %s", headerContentType, mimeXml);
    report.line(line);
    report.line("Connection: close");
    report.line("");
    report.line("<?xml version=\"1.0\" encoding=\"shift_jis\" ?>");

    // The numbers and channels the JSON status and the metrics are written from.
    auto snapshot = std::make_unique<StatusSnapshot>();  // 16 channel copies: too large for the stack
    StatusSnapshot& status = *snapshot;
    status.read(node);
    report.literal("<velmoray>\n<servent");
    report.field(" uptime=\"", int(status.uptime));
    report.literal("/>\n<bandwidth");
    report.field(" out=\"", status.bandwidthOut);
    report.field(" in=\"", status.bandwidthIn);
    report.literal("/>\n<connections");
    report.field(" total=\"", status.connectedIn + status.connectedOut);
    report.field(" streams=\"", status.streams);
    report.literal("/>\n");
    writeRelayedChannels(report, status);
    writeFoundChannels(report, node);
    writeHostCache(report, node);
    report.literal("</velmoray>\n");
    // Sends what is left in the buffer, which for a small report is all of it.
    report.flush();
}
