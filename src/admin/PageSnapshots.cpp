/*
 * Copies live channels, hit lists and connections into plain structures that pages can read at
 * leisure. The hit-list readers do their copying in a callback run by the table and return whether
 * the identifier was found. A sorted listing needs its calls in order: add for each list during
 * the table's visit, then sort, then at. Several readers leave old contents in place when they
 * fail, so callers must check the result before using a reused structure.
 */
#include "admin/PageSnapshots.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "channel/Channel.h"
#include "core/TextUtil.h"
#include "servent/PeerRole.h"
#include "servent/StreamRecord.h"

bool ChannelSnapshot::read(const Channel& ch)
{
    // Returns before any field is touched, so a reused snapshot still holds the previous channel
    // after false.
    if (!ch.isInUse()) return false;
    info = ch.infoCopy();
    relays = ch.relays;
    listeners = ch.listeners;
    status = ch.getStatus();
    stayConnected = ch.stayConnected;
    sourceType = ch.sourceType;
    sourceURL = ch.sourceUrlCopy();
    syncNumber = ch.syncNumber;
    upstream = ch.sourceHost();
    // The channel's own source host comes first. Only when that is not set does the address and
    // port of its upstream hit stand in, and the result may still be unset.
    if (!upstream.isSet()) {
        const ChannelHit hit = ch.upstreamCopy();
        upstream = HostAddr(hit.host.ip, hit.host.port);
    }
    return true;
}

// The fields are assigned only inside the callback, so an unknown identifier leaves them as they
// were.
bool HitListSnapshot::read(const HitListTable& table, const UniqueId& id)
{
    return table.withHitList(id, [&](const HitList& list) {
        info = list.info;
        HitList::Counts c = list.counts();
        hits = c.hits;
        listeners = c.listeners;
        stable = c.stable;
        busy = c.busy;
        firewalled = c.firewalled;
        closest = list.closestHops();
        furthest = list.furthestHops();
    });
}

// Packs the non-empty hits to the front of the array and then sorts them. Entries from count
// onward are leftovers and must not be read.
bool HitsSnapshot::read(const HitListTable& table, const UniqueId& id)
{
    // Reset before the lookup, so a list that is not found yields zero hits even in a reused
    // snapshot.
    count = 0;
    bool found = table.withHitList(id, [&](const HitList& list) {
        for (const ChannelHit& hit : list.hits)
            if (!hit.isEmpty()) hits[size_t(count++)] = hit;
    });
    // Runs after withHitList has returned, so the table is not held during the sort. Hits with
    // equal times come out in no particular order.
    std::sort(hits.begin(), hits.begin() + count,
              [](const ChannelHit& a, const ChannelHit& b) { return a.time > b.time; });
    return found;
}

bool HitListCopy::read(const HitListTable& table, const UniqueId& id)
{
    return table.withHitList(id, [&](const HitList& found) { list = found; });
}

// Appends a key and gives it the next place in order, so at works in insertion order until sort is
// called. Lists beyond capacity are dropped.
void HitListKeys::add(const HitList& list, int32_t number, const char* text)
{
    if (count >= capacity) return;
    Key& k = keys[size_t(count)];
    k.id = list.info.id;
    k.number = number;
    k.position = list.index;
    copyText(k.text, text);
    // The index fits a byte because capacity is at most 256, making 255 the highest.
    order[size_t(count)] = uint8_t(count);
    ++count;
}

// Moves only the byte indexes and leaves the much larger keys where they are. Only the first count
// entries take part.
void HitListKeys::sort(bool byText, bool descending)
{
    std::sort(order.begin(), order.begin() + count, [&](uint8_t a, uint8_t b) {
        const Key& x = keys[a];
        const Key& y = keys[b];
        int c = byText ? strcasecmp(x.text, y.text) : (x.number < y.number ? -1 : x.number > y.number ? 1 : 0);
        // Reversed before ties are settled, so equal keys stay in table order in both directions.
        // For numbers 5 and 9, c is -1 ascending; descending makes it 1, and 9 comes first.
        if (descending) c = -c;
        if (c != 0) return c < 0;
        return x.position < y.position;
    });
}

void HitListIds::read(const HitListTable& table)
{
    count = 0;
    table.forEachHitList([&](const HitList& list) {
        // Lists beyond the array's size are ignored, though the visit still runs to its end.
        if (count < int32_t(ids.size())) ids[size_t(count++)] = list.info.id;
    });
}

// Combines three sources: the slot's own fields, the figures PeerRole gives for it, and its
// labels. Figures and labels are each fetched once and then spread over the fields.
void ServentSnapshot::read(const Servent& s, const PeerRole& peers)
{
    type = s.type;
    status = s.status;
    statusSince = s.statusSince;
    remote = s.remoteHost();
    const PeerFigures peer = peers.figures(s);
    priority = peer.priority;
    const Servent::Labels labels = s.labels();
    networkID = labels.networkID;
    sendPos = labels.sendPos;
    seenCount = peer.seenCount;
    seenOldest = peer.seenOldest;
    std::memcpy(agent, labels.agent, sizeof agent);
    // The copy has a fixed length, so the last byte is forced to zero to make sure the text ends
    // inside the array.
    agent[sizeof agent - 1] = 0;
    // The socket's own end is cleared with it, so an address means a connection.
    connected = remote.isSet();
    bytesPerSecond = s.socketOutputRate();
    packetsIn = peer.packetsIn;
    packetsOut = peer.packetsOut;
    normalQueued = peer.normalQueued;
    priorityQueued = peer.priorityQueued;
    flowControl = peer.flowControl;
}

// Starts from a blank snapshot, so the fields a stream record does not supply, such as priority
// and the packet queues, show their defaults and not those of an earlier row. The in-use flag is
// tested both before and after the fields are read.
void ServentSnapshot::read(const StreamRecord& r)
{
    *this = ServentSnapshot{};
    // The acquire load keeps the field reads below from moving ahead of this test. A free record
    // leaves the snapshot blank, with typeNone.
    if (!r.inUse.load(std::memory_order_acquire)) return;
    type = Servent::typeStream;
    status = r.status;
    statusSince = r.statusSince;
    remote = r.remoteHost();
    const Servent::Labels labels = r.labels();
    networkID = labels.networkID;
    sendPos = labels.sendPos;
    std::memcpy(agent, labels.agent, sizeof agent);
    agent[sizeof agent - 1] = 0;
    connected = remote.isSet();
    bytesPerSecond = r.bytesOutPerSec;
    // A record freed while it was read shows nothing.
    if (!r.inUse.load(std::memory_order_acquire) || status == Servent::statusNone) type = Servent::typeNone;
}
