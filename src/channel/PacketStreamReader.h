#pragma once
// The packetised stream another node relays ("VMRY", then packets). Packets are
// stored as they come, except those the channel has already; the reader follows
// the header and description packets and counts gaps in the SYNC numbering,
// dropping an upstream that skips too often or brings nothing new.
//
// A DATA packet's length is known from its frame head, so from a connection
// its bytes fill the ring's packet being filled as they arrive: players and
// downstream relays get them at once, not a packet's worth later, and the
// packet stored is the same. An upstream that fails inside a packet leaves it
// open; the next upstream goes on with it when it brings that packet again
// (same SYNC number, length and first bytes), so a downstream relay that was
// sent part of its frame, and a player, get the rest and no byte twice.
// Otherwise the packet is dropped (relay streams in its middle end). Until it
// is decided, what the new upstream sends first (header, description, that
// SYNC) waits: nothing may be stored inside the packet.

#include "channel/StreamReader.h"

class PacketStreamReader : public StreamReader {
public:
    using StreamReader::StreamReader;
    void run() override;

    // How long an upstream may go without a new SYNC number before it is
    // dropped, for a channel of that bitrate (kbit/s, 0 unknown): a few
    // packets' time, at least 5 and at most 10 seconds. The relay's socket
    // time-out is the same, so a silent upstream goes as soon.
    static int32_t progressSeconds(int32_t bitrate);

private:
    void readPackets();
    // The rest of a DATA packet to be stored, whose head was read: into the
    // packet being filled as it arrives, or on with an earlier upstream's.
    void takeData(Stream& in);
    // Any other packet to be stored, read whole.
    void takeOther();
    // Stores the packet and follows what it carries.
    void storePiece(const ChanPacket& packet);
    void takeMeta(const ChanPacket& packet);
    void takeSync(const ChanPacket& packet);
    // The earlier upstream's packet will not be gone on with: it is dropped,
    // and what waited for it stored.
    void giveUpEarlierFill();
    void storeWaiting();
    // The description's skip count, kept here and published when it changes, so
    // the packet loop takes the channel's lock only on a gap or its recovery.
    void setSkips(uint32_t value);
    // True for a SYNC this channel has had already (at or up to 64 numbers
    // below the newest one stored, from this upstream or an earlier one) and
    // for the DATA after it, until the next new SYNC. Fails the upstream once
    // it has sent nothing new for progressSeconds: relays feeding each other
    // in a circle with no source have only old packets to pass round.
    bool alreadyStored();
    void keepNewest();

    static constexpr uint32_t replayWindow = 65;  // SYNC numbers 0..64 behind
    uint32_t skips = 0;
    uint32_t newest = 0;  // the newest SYNC number stored; 0: none yet
    bool newestHasData = false;  // the DATA after it was stored, by this connection
    bool droppingData = false;
    uint32_t progressAt = 0;  // when the last new SYNC came, or the connection began
    uint32_t progressLimit = 10;

    // An earlier upstream's DATA packet is open in the ring, after the SYNC
    // numbered earlierSync, and this upstream has not yet shown whether it
    // brings that packet again.
    bool continuing = false;
    uint32_t earlierSync = 0;
    // Meanwhile this upstream's header, description and that SYNC wait:
    // nothing may be stored inside the open packet.
    ChanPacket waitingHead, waitingMeta, waitingSync;
    bool headWaits = false, metaWaits = false, syncWaits = false;
};
