#pragma once
// The peer role of a servent slot: one connection's packet stream, output
// queues, seen-packet list and receive buffer, built once with the slot.
//
// STAND-IN(peer): only the state is here so far. The peer handshake in both
// directions, the packet loop with its keep-alive pings and pacing, the root's
// pong-only loop and the packet pipeline come with the peer network.

#include "core/IdList.h"
#include "peer/NetPacket.h"
#include "peer/PacketQueue.h"
#include "peer/PacketStream.h"

class SystemServices;

class PeerSession {
public:
    // Entries of the seen-packet list: how long duplicates are recognised and
    // routes back to a packet's sender exist.
    static constexpr int seenPacketCapacity = 4000;

    PeerSession(SystemServices& sys, IdList& originatedIds);

    PacketStream packetStream;
    PacketQueue queue;
    IdList seenPacketIds{seenPacketCapacity};
    NetPacket packet;  // the packet being received
};
