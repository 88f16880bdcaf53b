#pragma once
// What the machine-readable reports (the XML status, the JSON status, the
// metrics) read of the node: the numbers the XML report heads with and a copy
// of every channel it relays, taken with the page snapshots, so a report
// writes from plain values after every lock is released. The hit lists are
// copied one at a time (forEachFoundList).

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "admin/PageSnapshots.h"
#include "channel/ChannelManager.h"

class FixedString;
class HitList;
class NodeContext;
class Stream;

struct RelayedChannel {
    ChannelSnapshot channel;
    int32_t hosts = 0;    // hits known for its identifier
    uint32_t uptime = 0;  // as the XML report gives it (capped at maxUptime)
};

struct StatusSnapshot {
    void read(NodeContext& node);

    uint32_t now = 0;
    uint32_t uptime = 0;          // seconds since the node started
    int32_t bandwidthOut = 0;     // bytes per second to public stream clients
    int32_t bandwidthIn = 0;      // bytes per second into the channels
    int32_t connectedIn = 0, connectedOut = 0;
    int32_t streams = 0;          // stream connections to public hosts
    int32_t foundLists = 0;       // hit lists in the table
    std::array<RelayedChannel, ChannelManager::channelSlots> relayed;
    int32_t relayedCount = 0;
    int32_t relayedTotal = 0;  // channels in use when read, those freed meanwhile included
};

// A report's answer: the HTTP head with its content type, then the body.
void writeReportAnswer(Stream& out, const char* contentType, const std::string& body);

// Calls visit with a copy of each hit list, in table order; a list gone
// meanwhile is left out.
void forEachFoundList(NodeContext& node, const std::function<void(const HitList&)>& visit);

// A stored text decoded from its own kind and given as UTF-8.
std::string utf8Of(const FixedString& text);
