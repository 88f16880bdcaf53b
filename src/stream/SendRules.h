#pragma once
// What the three senders put on the wire for each packet of the ring, apart
// from how the bytes reach the socket: a connection's own thread and the
// stream loop follow the same rules, so a player or a relay gets the same
// bytes whichever serves it.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "channel/ChanPacket.h"
#include "core/HostAddr.h"
#include "stream/IcyMetadata.h"

class Channel;
class NodeSettings;
class NodeState;

inline constexpr int32_t maxSyncWaits = 30;  // packets in a row without stream data
inline constexpr int32_t maxMetaInterval = 16384;

// Whether a player may go on watching, checked before every packet: one that
// is neither this node's own address, nor private, nor another node gets
// maxPreviewTime seconds, and nothing at all without a direct filter.
struct PreviewTerms {
    HostAddr client;        // the remote end, port included
    bool nodeAgent = false;  // its agent names this software: another node
    uint32_t startTime = 0;

    bool allows(const NodeSettings& settings, const NodeState& state, uint32_t now) const;
};

// The SYNC bookkeeping both raw senders share: only the first DATA packet after
// each new SYNC number goes out.
struct SyncState {
    uint32_t lastSync = 0;
    uint32_t sentSync = 0;
    int32_t syncWaits = 0;

    void noteSync(const uint8_t* data, uint32_t len);
    bool takeData();
    // Counts a packet; throws StreamException "Unable to sync" after too many in
    // a row without data.
    void endPacket();
};

// The raw stream to a player: the first DATA packet after each new SYNC
// number, and every HEAD packet but the one the player got as its header.
struct RawRules {
    SyncState sync;
    uint32_t headerNumber = 0;  // the ring number of the header the player got first, 0: none

    // Whether the packet numbered number goes out, whole; a DATA packet held
    // back is logged. Call endPacket once it is out (or held back).
    bool sends(uint32_t type, const uint8_t* data, uint32_t len, uint32_t number);
    // A DATA packet followed while it is filled goes out whole or not at all,
    // decided as its first bytes come; one held back is logged once whole.
    bool takesData() { return sync.takeData(); }
    void heldBack() const;
};

// The raw stream with ICY metadata: DATA packets by the same SYNC rule, with a
// metadata block after every interval of stream bytes.
struct MetaRules {
    SyncState sync;
    IcyMetadata meta;
    uint32_t interval = 0;  // 1 to 16384
    uint32_t held = 0;      // stream bytes since the last block

    // Whether the DATA packet goes out; SYNC packets are noted, the rest are
    // ignored. Call sync.endPacket once it is out (or held back).
    bool sends(uint32_t type, const uint8_t* data, uint32_t len);
    // As RawRules does for a DATA packet followed while it is filled.
    bool takesData() { return sync.takeData(); }
    void heldBack() const;
    // Stream bytes that may go out before the next block is due.
    uint32_t beforeBlock() const { return interval - held; }
    // n stream bytes went out; true when a block is due now.
    bool passed(uint32_t n);
    // The block due now, made from the channel's description (held starts again).
    size_t nextBlock(const Channel& channel, uint32_t now, int32_t messageInterval,
                     uint8_t (&block)[IcyMetadata::blockCapacity]);
};

// A channel's listeners or relays count, lowered as a sender ends (never below 0).
void lowerCount(std::atomic<int32_t>& count);
// Under autoRelayKeep 2 a channel with both a relay and a listener stays
// connected; mayClear: and one with neither no longer does.
void updateStayConnected(const NodeSettings& settings, Channel& channel, bool mayClear);
