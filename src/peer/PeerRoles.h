#pragma once
// The two ways a slot becomes a peer connection, as the node's request routing
// and its outgoing slots call them: each runs the handshake and then the
// packet loop (or a root's pong-only loop) to the connection's end.

class Servent;

// An incoming "VELMORAY CONNECT" (or Gnutella) connection whose first line was read.
void runIncomingPeer(Servent& slot);
// An OUT or LOOKUP slot right after its TCP connect.
void runOutgoingPeer(Servent& slot);
