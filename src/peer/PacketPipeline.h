#pragma once
// What a peer connection does with each packet it reads: the version and
// duplicate checks, the per-function handling (pings answered, pongs feeding
// the host cache, pushes, queries answered with hits, hits feeding the hit
// lists), the TTL and hop limits, and the broadcast or route that follows.
// Runs on the receiving connection's thread.

#include <cstdint>

#include "core/UniqueId.h"
#include "peer/NetPacket.h"

class PeerSession;

// Packet versions this node handles (hex 117B to 119E).
inline constexpr uint32_t oldestPacketVersion = 4475;
inline constexpr uint32_t newestPacketVersion = 4510;
// A packet travels at most this many hops, with at most this TTL left.
inline constexpr uint8_t maxPacketHops = 10;
inline constexpr uint8_t maxPacketTtl = 10;
// Most hits one hit packet stores.
inline constexpr int32_t maxStoredHitsPerPacket = 100;

// The whole pipeline for session.packet, with its counting and its log line.
PacketResult processPacket(PeerSession& session);
// The handling by function; changes the packet's ttl and hops in place and
// gives the route ID along which a ROUTE result goes.
PacketResult handlePacket(PeerSession& session, NetPacket& packet, UniqueId& routeId);
