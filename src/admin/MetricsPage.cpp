/*
 * Reports the node's state in the Prometheus text format. buildMetrics reads a StatusSnapshot,
 * writes the gauges from it, then one set of samples per relayed channel, and last the running
 * totals listed in counterFamilies. All text passes through MetricsWriter, which collects it in a
 * single string that writeMetrics sends once complete. A family's head has to be written before
 * its samples, and its samples must stay together, which is why the loops run over families first.
 */
#include "admin/MetricsPage.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string_view>

#include "admin/StatusSnapshot.h"
#include "channel/ChannelTypes.h"
#include "core/StatCounters.h"
#include "core/Stream.h"
#include "core/SystemServices.h"
#include "core/UniqueId.h"
#include "core/Version.h"
#include "formats/HttpVocabulary.h"
#include "servent/NodeContext.h"
#include "settings/HostCache.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// One counter of the statistics table as a sample of a family.
struct CounterSample {
    // Copied to the output as it stands, so quotes and braces must already be right.
    const char* labels;  // the label set, braces included
    // The position in StatCounters, handed to total().
    int index;
};

// The counters by family, so each family is written in one piece as the
// format requires.
struct CounterFamily {
    const char* name;
    const char* help;
    // Room for ten samples; a larger family needs a larger array.
    CounterSample samples[10];
    // Must equal the number of samples filled in. The remaining entries have a null labels
    // pointer, which sample() must not be given.
    int count;
};

using S = StatCounters;
// Adding a counter means adding its sample and raising the count of its family. The hops samples
// rely on ten counters lying one after another from S::hops1, so that 4 hops is S::hops1 + 3;
// reordering them in StatCounters would mislabel the samples.
const CounterFamily counterFamilies[] = {
    {"velmoray_packets_total",
     "Peer packets received (in) and sent (out), by function.",
     {{"{function=\"query\",direction=\"in\"}", S::queryIn},
      {"{function=\"query\",direction=\"out\"}", S::queryOut},
      {"{function=\"ping\",direction=\"in\"}", S::pingIn},
      {"{function=\"ping\",direction=\"out\"}", S::pingOut},
      {"{function=\"pong\",direction=\"in\"}", S::pongIn},
      {"{function=\"pong\",direction=\"out\"}", S::pongOut},
      {"{function=\"push\",direction=\"in\"}", S::pushIn},
      {"{function=\"push\",direction=\"out\"}", S::pushOut},
      {"{function=\"hit\",direction=\"in\"}", S::hitIn},
      {"{function=\"hit\",direction=\"out\"}", S::hitOut}},
     10},
    {"velmoray_other_packets_total",
     "Peer packets of any other function received (in) and sent (out).",
     {{"{direction=\"in\"}", S::otherIn}, {"{direction=\"out\"}", S::otherOut}},
     2},
    {"velmoray_peer_packets_total",
     "All peer packets received (in) and sent (out).",
     {{"{direction=\"in\"}", S::packetsIn}, {"{direction=\"out\"}", S::packetsOut}},
     2},
    {"velmoray_packet_outcomes_total",
     "What became of received peer packets.",
     {{"{outcome=\"accepted\"}", S::accepted},
      {"{outcome=\"duplicate\"}", S::duplicate},
      {"{outcome=\"dropped\"}", S::dropped},
      {"{outcome=\"old\"}", S::old},
      {"{outcome=\"routed\"}", S::routed},
      {"{outcome=\"broadcast\"}", S::broadcast},
      {"{outcome=\"discarded\"}", S::discarded},
      {"{outcome=\"dead\"}", S::dead}},
     8},
    {"velmoray_packets_by_hops_total",
     "Peer packets received, by the hops they had travelled (1 to 10).",
     {{"{hops=\"1\"}", S::hops1},
      {"{hops=\"2\"}", S::hops1 + 1},
      {"{hops=\"3\"}", S::hops1 + 2},
      {"{hops=\"4\"}", S::hops1 + 3},
      {"{hops=\"5\"}", S::hops1 + 4},
      {"{hops=\"6\"}", S::hops1 + 5},
      {"{hops=\"7\"}", S::hops1 + 6},
      {"{hops=\"8\"}", S::hops1 + 7},
      {"{hops=\"9\"}", S::hops1 + 8},
      {"{hops=\"10\"}", S::hops1 + 9}},
     10},
    {"velmoray_peer_packet_bytes_total",
     "Bytes of peer packets received (in) and sent (out).",
     {{"{direction=\"in\"}", S::packetBytesIn}, {"{direction=\"out\"}", S::packetBytesOut}},
     2},
    {"velmoray_bytes_total",
     "Bytes received (in) and sent (out) on every connection.",
     {{"{direction=\"in\"}", S::bytesIn}, {"{direction=\"out\"}", S::bytesOut}},
     2},
    {"velmoray_local_bytes_total",
     "Bytes received (in) and sent (out) on connections with local network hosts.",
     {{"{direction=\"in\"}", S::localBytesIn}, {"{direction=\"out\"}", S::localBytesOut}},
     2},
};

// Collects the report in memory. Call family() once for a name and then sample() for each of its
// values, or single() when there is just one without labels.
class MetricsWriter {
public:
    // Name and help together must stay well under 500 characters, as line() cuts longer text and
    // the line feed at its end would be lost. The help text must not contain a line feed of its
    // own.
    void family(const char* name, const char* type, const char* help)
    {
        line("# HELP %s %s\n", name, help);
        line("# TYPE %s %s\n", name, type);
    }
    // labels may be long (channel names), so the line is put together unbounded.
    void sample(const char* name, const char* labels, long long value)
    {
        // Labels come with their braces, or empty for a bare name: a family "x" with value 3 then
        // reads "x 3".
        out += name;
        out += labels;
        out += ' ';
        out += std::to_string(value);
        out += '\n';
    }
    // A family of one sample without labels.
    void single(const char* name, const char* type, const char* help, long long value)
    {
        family(name, type, help);
        sample(name, "", value);
    }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(out); }

private:
    // The format is argument 2 for the attribute because the hidden this pointer counts as
    // argument 1.
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, not what was stored. For 600
        // characters only the 511 in the buffer are appended; a negative result, meaning an error,
        // appends nothing.
        if (n > 0) out.append(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
    }

    std::string out;
};

// A label value: backslash, double quote and line feed escaped, as the format asks.
std::string labelValue(std::string_view text)
{
    std::string out;
    // One pass over the input, so backslashes added as escapes are not escaped again. Working byte
    // by byte is fine for UTF-8, where the bytes of a multi-byte character never equal one of
    // these three. The input a"b becomes a\"b.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The labels naming one relayed channel; extra is added inside the braces.
std::string channelLabels(const RelayedChannel& r, const std::string& extra = "")
{
    char id[UniqueId::textCapacity];
    r.channel.info.id.toText(id, sizeof id);
    // extra must be empty or begin with a comma, since it follows directly after the name label.
    // Only the name is escaped here; the caller answers for what is in extra.
    return "{id=\"" + std::string(id) + "\",name=\"" + labelValue(utf8Of(r.channel.info.name)) + "\"" + extra + "}";
}

void channelFamilies(MetricsWriter& m, const StatusSnapshot& status)
{
    // Describes one gauge: its head and the function that picks the value out of a channel. The
    // lambdas below capture nothing, which is what lets them convert to a plain function pointer.
    struct PerChannel {
        const char* name;
        const char* help;
        long long (*value)(const RelayedChannel& r);
    };
    const PerChannel families[] = {
        {"velmoray_channel_listeners", "Players this node streams the channel to.",
         [](const RelayedChannel& r) -> long long { return r.channel.listeners; }},
        {"velmoray_channel_relays", "Nodes this node relays the channel to.",
         [](const RelayedChannel& r) -> long long { return r.channel.relays; }},
        {"velmoray_channel_hosts", "Hosts known to carry the channel.",
         [](const RelayedChannel& r) -> long long { return r.hosts; }},
        {"velmoray_channel_bitrate_kbps", "The channel's announced bitrate in kbit/s.",
         [](const RelayedChannel& r) -> long long { return r.channel.info.bitrate; }},
        {"velmoray_channel_uptime_seconds", "Seconds the channel has been playing here.",
         [](const RelayedChannel& r) -> long long { return r.uptime; }},
    };
    // The outer loop runs over the families: 3 channels give 3 listener samples, then 3 relay
    // samples, and so on. With no channels, the heads are still written, without samples.
    for (const PerChannel& f : families) {
        m.family(f.name, "gauge", f.help);
        for (int32_t i = 0; i < status.relayedCount; ++i) {
            const RelayedChannel& r = status.relayed[size_t(i)];
            m.sample(f.name, channelLabels(r).c_str(), f.value(r));
        }
    }
    // The value is constantly 1 and the information is in the labels. A channel that changes
    // status therefore shows up as a different series, not as a different value.
    m.family("velmoray_channel_status", "gauge", "1 for each relayed channel, labelled with its status and type.");
    for (int32_t i = 0; i < status.relayedCount; ++i) {
        const RelayedChannel& r = status.relayed[size_t(i)];
        // Starts with the comma that channelLabels expects and leaves out the closing brace, which
        // is added there.
        std::string extra = std::string(",status=\"") + getStatusName(r.channel.status) + "\",type=\"" +
                            getTypeName(r.channel.info.contentType) + "\"";
        m.sample("velmoray_channel_status", channelLabels(r, extra).c_str(), 1);
    }
}

}  // namespace

std::string buildMetrics(NodeContext& node)
{
    auto snapshot = std::make_unique<StatusSnapshot>();  // 16 channel copies: too large for the stack
    StatusSnapshot& status = *snapshot;
    // Must run before the first sample, as nearly all gauges below take their value from the
    // snapshot.
    status.read(node);

    MetricsWriter m;
    m.single("velmoray_uptime_seconds", "gauge", "Seconds since the node started.", status.uptime);
    m.family("velmoray_connections", "gauge", "Connected peer connections, incoming (in) and outgoing (out).");
    m.sample("velmoray_connections", "{direction=\"in\"}", status.connectedIn);
    m.sample("velmoray_connections", "{direction=\"out\"}", status.connectedOut);
    m.single("velmoray_streams", "gauge", "Streams sent to players and relays outside the local network.",
             status.streams);
    m.single("velmoray_stream_output_bytes_per_second", "gauge",
             "Bytes per second sent to stream clients outside the local network.", status.bandwidthOut);
    m.single("velmoray_channel_input_bytes_per_second", "gauge", "Bytes per second received into the channels.",
             status.bandwidthIn);
    // Counted in the node's cache at this moment, not taken from the snapshot.
    m.single("velmoray_host_cache_servents", "gauge", "Peer hosts in the host cache.",
             node.state.hostCache.countHostsOfType(hostServent));
    m.single("velmoray_channels_relayed", "gauge", "Channels this node carries.", status.relayedCount);
    m.single("velmoray_channels_found", "gauge", "Channels other hosts announce (hit lists).", status.foundLists);
    channelFamilies(m, status);

    // Running totals, unlike the per-second rates the front page shows; whoever collects the
    // metrics derives rates from the difference between two readings.
    StatCounters& counters = node.sys.stats();
    for (const CounterFamily& f : counterFamilies) {
        m.family(f.name, "counter", f.help);
        for (int i = 0; i < f.count; ++i) m.sample(f.name, f.samples[i].labels, counters.total(f.samples[i].index));
    }
    return m.take();
}

void writeMetrics(NodeContext& node, Stream& out)
{
    // The content type names the text format's version, by which a collector knows how to parse
    // the body.
    writeReportAnswer(out, "text/plain; version=0.0.4; charset=utf-8", buildMetrics(node));
}
