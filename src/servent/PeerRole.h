#pragma once
// The peer role as the slots, the stream role and the pages reach it: the
// peer layer implements it (peer/PeerConnections.h) and the node hands it to
// its context. A node without one (tests of the slots alone) makes no peer
// connections: it refuses incoming peers with 503, ends an outgoing slot at
// once and shows no peer traffic.

#include <cstdint>

class Servent;
struct HostAddr;
struct UniqueId;

// What the pages show of a slot's peer connection.
struct PeerFigures {
    bool priority = false;
    // Packets since the handshake, and the output queues.
    uint32_t packetsIn = 0, packetsOut = 0;
    int32_t normalQueued = 0, priorityQueued = 0;
    bool flowControl = false;
    // The packet ids the connection carried, and when the oldest of them went.
    int32_t seenCount = 0;
    uint32_t seenOldest = 0;
};

class PeerRole {
public:
    virtual ~PeerRole() = default;

    // The roles of a slot's thread; each may throw to end the connection.
    // An incoming "VELMORAY CONNECT" (or Gnutella) connection whose first line was read.
    virtual void runIncoming(Servent& slot);
    // An OUT or LOOKUP slot's thread, from its TCP connect to its end.
    virtual void runOutgoing(Servent& slot);
    // The slot is being reset: what the role kept of it goes with it.
    virtual void slotReset(const Servent& slot);

    // False when the host has no address, already has a slot on that network, no
    // slot is free or the connection cannot be started (the filters refuse the
    // host); otherwise the outgoing slot is running and the result is true.
    virtual bool openConnection(const HostAddr& host, const UniqueId& networkID, bool priority);

    // Connects to the hosts named by the "ip" (the node's network) and "pip" (the
    // requested channel's private network) arguments of url. url is cut at its "?",
    // so the caller keeps the part before it. Only a trusted asker (the desktop
    // user, a client the filters make private, a request with the admin
    // password) names hosts; the others' are ignored.
    void connectFromUrlArgs(char* url, const UniqueId& privateNetworkID, bool trusted);

    virtual PeerFigures figures(const Servent& slot) const;

protected:
    // The arguments after the "?" of a request URL.
    virtual void connectNamedPeers(const char* arguments, const UniqueId& privateNetworkID, bool trusted);
};
