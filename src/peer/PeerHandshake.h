#pragma once
// The peer handshake: one block of text lines each way before two nodes trade
// packets. The connecting side names itself, its network, its session ID and
// its operating system; the accepting side answers, and a root adds the values
// that steer a bootstrapping peer (flow control, broadcast TTL bounds, relay
// interval, its message and an update address).
//
// Refusals are HTTPExceptions: an incoming peer is answered with the status
// line, an outgoing connection just counts as failed.

#include <cstdint>

class Servent;
struct PeerSlot;

// Client OS names a peer may give in "x-velmoray-os:".
enum class PeerOs : int32_t { general = 0, linuxPackage = 1, windows = 2, macOsX = 3, winampPlugin = 4 };

// The connecting side, right after the TCP connect of an OUT or LOOKUP slot;
// peer is the slot's entry of the peer slots (a priority connection says so).
void peerHandshakeOut(Servent& slot, PeerSlot& peer);
// The accepting side of "VELMORAY CONNECT"; the first line has been read. The
// peer may ask for a priority connection, which gets in beyond maxIncoming.
void peerHandshakeIn(Servent& slot, PeerSlot& peer);

// The version text of an agent of this kind ("Velmoray/..."), or null.
const char* agentVersionText(const char* agent);
// Within "0.117B".."0.119F", compared as texts without regard to case.
bool isAcceptedPeerVersion(const char* version);
// Older than this node's version: a root offers it the update address.
bool needsUpdate(const char* version);
PeerOs peerOsFromName(const char* name);
// Where a root sends peers of that OS for the current version. Deployment
// values: placeholders on a reserved domain until a deployment sets its own.
const char* downloadAddress(PeerOs os);
