#pragma once
// Read-only copies of what the admin pages and the XML report show: a channel
// slot, a hit list's counts or its hits, the order of the listed hit lists and
// a connection slot. The front end reads the same copies.
//
// Each copy is taken in one go while the owners' threads run on: a channel's
// description through Channel::infoCopy (under the channel's lock), a hit list
// inside the hit-list table's lock one list at a time, counts through their
// atomics. Pages write from the copies, after every lock is released, so a
// slow client never holds up a channel or the table.

#include <array>
#include <cstdint>

#include "channel/ChannelHit.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelTypes.h"
#include "channel/HitList.h"
#include "channel/HitListTable.h"
#include "core/FixedString.h"
#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "servent/Servent.h"

class Channel;
class PeerRole;
class StreamRecord;

// What a page shows of a channel slot.
struct ChannelSnapshot {
    // False (and nothing worth showing) when the slot is free.
    bool read(const Channel& ch);

    ChannelInfo info;
    int32_t relays = 0;
    int32_t listeners = 0;
    ChannelStatus status = ChannelStatus::NONE;
    bool stayConnected = false;
    SourceType sourceType = SourceType::NONE;
    FixedString sourceURL;
    int32_t syncNumber = 0;
    HostAddr upstream;  // the encoder or host the channel receives from
};

// One hit list as a row shows it: its description and its counts.
struct HitListSnapshot {
    // False when the table holds no list with this identifier.
    bool read(const HitListTable& table, const UniqueId& id);

    ChannelInfo info;
    int32_t hits = 0, listeners = 0, stable = 0, busy = 0, firewalled = 0;
    uint32_t closest = 0, furthest = 0;
};

// The hits of one list, most recently updated first.
struct HitsSnapshot {
    bool read(const HitListTable& table, const UniqueId& id);

    std::array<ChannelHit, HitList::maxHits> hits;
    int32_t count = 0;
};

// The whole of one hit list, for what is made from the list itself (the XML
// report's elements).
struct HitListCopy {
    bool read(const HitListTable& table, const UniqueId& id);

    HitList list;
};

// The hit lists a listing shows, in the order it shows them. Keys are taken
// while the table's visitor runs (add), so the sort needs no lock; each row is
// then copied with HitListSnapshot, and a list gone meanwhile is left out.
struct HitListKeys {
    static constexpr int32_t capacity = HitListTable::size;
    static_assert(capacity <= 256, "order holds byte indexes");

    struct Key {
        UniqueId id;
        int32_t number = 0;
        int32_t position = 0;  // table order, which breaks ties
        char text[FixedString::capacity + 1] = {};
    };

    void add(const HitList& list, int32_t number, const char* text);
    // Texts compare without case; descending puts Z (or the highest number) first.
    void sort(bool byText, bool descending);
    const Key& at(int32_t i) const { return keys[order[size_t(i)]]; }

    std::array<Key, capacity> keys;
    std::array<uint8_t, capacity> order{};
    int32_t count = 0;
};

// The identifiers of every hit list in table order.
struct HitListIds {
    void read(const HitListTable& table);

    std::array<UniqueId, HitListTable::size> ids;
    int32_t count = 0;
};

// What a row shows of one connection slot, read field by field while its
// thread runs on; peers tells what the slot's peer connection shows.
struct ServentSnapshot {
    void read(const Servent& s, const PeerRole& peers);
    // A stream served without a slot, which shows as a STREAM slot does.
    void read(const StreamRecord& r);

    int32_t type = Servent::typeNone;
    int32_t status = Servent::statusNone;
    uint32_t statusSince = 0;
    HostAddr remote;
    bool priority = false;
    UniqueId networkID;
    int32_t sendPos = 0;
    int32_t seenCount = 0;
    uint32_t seenOldest = 0;
    char agent[Servent::agentCapacity] = {};
    bool connected = false;
    uint32_t bytesPerSecond = 0;
    // A peer connection's packets since its handshake and its output queues.
    uint32_t packetsIn = 0, packetsOut = 0;
    int32_t normalQueued = 0, priorityQueued = 0;
    bool flowControl = false;
};
