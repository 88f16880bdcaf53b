/*
 * Builds a status document by copying state out of the live tables and turning the copies into
 * XmlNode elements. buildXmlStatus makes the root and hangs the summary figures on it, then hands
 * it to one helper each for relayed channels, found channels and the host cache. Each helper adds
 * a container first and fills it from snapshots, so the tables may change while the elements are
 * being made. The totals are therefore counts taken before the children are read.
 */
#include "admin/XmlTreeOracle.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "admin/PageSnapshots.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/HostAddr.h"
#include "core/SystemServices.h"
#include "formats/XmlNode.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/HostCache.h"
#include "settings/NodeState.h"

namespace {

// Appends what make gives; an element that cannot be made is left out.
template <typename Make>
void addChild(XmlNode& parent, Make&& make)
{
    try {
        // make() runs before the parent is touched, so a StreamException from it adds nothing.
        // Other exception types pass through to the caller.
        parent.addChild(make());
    } catch (const StreamException&) {
    }
}

// The containers have fixed names and numbers only, so they are always made.
XmlNode* addElement(XmlNode& parent, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
XmlNode* addElement(XmlNode& parent, const char* fmt, ...)
{
    // A new format must fit tagTextSize with its values filled in, as vsnprintf silently cuts off
    // the rest.
    char tag[XmlNode::tagTextSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tag, sizeof tag, fmt, ap);
    va_end(ap);
    // Nothing is caught here, unlike in addChild: an exception would end the whole build.
    return parent.addChild(XmlNode::fromText(tag));
}

void addRelayedChannels(XmlNode& root, NodeContext& node)
{
    ChannelManager& cm = node.channels;
    ChannelInfo all;
    std::array<Channel*, ChannelManager::channelSlots> channels;
    int32_t count = cm.matchChannels(all, channels.data(), ChannelManager::channelSlots);
    // The total may exceed the children: with 3 matches and one channel freed before its read, it
    // says 3 above two elements.
    XmlNode* relayed = addElement(root, "channels_relayed total=\"%d\"", int(count));

    ChannelSnapshot ch;
    HitListSnapshot list;
    for (int32_t i = 0; i < count; ++i) {
        if (!ch.read(*channels[size_t(i)])) continue;  // freed meanwhile
        // A channel without a hit list is still reported, with 0 hosts.
        int32_t hosts = list.read(cm.hitLists(), ch.info.id) ? list.hits : 0;
        const uint32_t uptime = ch.info.getUptime(node.sys.getTime(), cm.maxUptime);
        addChild(*relayed, [&] {
            return ch.info.makeRelayChannelElement(uptime, ch.listeners, ch.relays, hosts, ch.status);
        });
    }
}

void addFoundChannels(XmlNode& root, NodeContext& node)
{
    const HitListTable& lists = node.channels.hitLists();
    XmlNode* found = addElement(root, "channels_found total=\"%d\"", int(lists.countHitLists()));

    // One list is copied at a time, so hits keep arriving while the elements
    // are made; a list gone meanwhile is left out.
    HitListIds ids;
    ids.read(lists);
    HitListCopy copy;
    // Read once, so that every list is reported against the same moment.
    const uint32_t now = node.sys.getTime();
    for (int32_t i = 0; i < ids.count; ++i)
        if (copy.read(lists, ids.ids[size_t(i)])) addChild(*found, [&] { return copy.list.makeReportElement(now); });
}

void addHostCache(XmlNode& root, NodeContext& node)
{
    XmlNode* cache = addElement(root, "host_cache");
    std::array<HostCacheEntry, HostCache::capacity> entries;
    node.state.hostCache.snapshot(entries);
    for (const HostCacheEntry& entry : entries) {
        if (!entry.isUsed()) continue;
        char address[HostAddr::textCapacity];
        entry.address.toText(address, sizeof address);
        const char* type = hostTypeName(entry.type);
        int time = int(entry.time);
        // The networkID attribute is left out altogether for a zero ID, not written as zeros.
        if (entry.networkID.isNonZero()) {
            char network[UniqueId::textCapacity];
            entry.networkID.toText(network, sizeof network);
            addElement(*cache, "host ip=\"%s\" type=\"%s\" time=\"%d\" networkID=\"%s\"", address, type, time, network);
        } else {
            addElement(*cache, "host ip=\"%s\" type=\"%s\" time=\"%d\"", address, type, time);
        }
    }
}

}  // namespace

std::unique_ptr<XmlNode> buildXmlStatus(NodeContext& node)
{
    ServentTable& table = node.servents;
    std::unique_ptr<XmlNode> root(new XmlNode("velmoray"));

    uint32_t now = node.sys.getTime();
    addElement(*root, "servent uptime=\"%d\"", int(now - node.state.startTime));
    addElement(*root, "bandwidth out=\"%d\" in=\"%d\"", int(table.streamOutputRate(false)),
               int(node.channels.totalInputRate()));
    addElement(*root, "connections total=\"%d\" streams=\"%d\"",
               int(table.countConnected(Servent::typeIn) + table.countConnected(Servent::typeOut)),
               int(table.countStreams(false)));
    // These calls fix the order of the sections under the root.
    addRelayedChannels(*root, node);
    addFoundChannels(*root, node);
    addHostCache(*root, node);
    return root;
}
