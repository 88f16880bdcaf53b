#pragma once
// What a connection slot and the roles it runs reach of the node they belong
// to: its services, settings, channels and slot table, and the roles of a
// connection, which the node's request routing provides from above. The node
// fills one in when it is built and hands it to its slot table; a bare context
// (tests of the slots alone) refuses every role with 503.

#include "servent/AccessLog.h"

class AppHost;
class ChannelManager;
class Servent;
class ServentManager;
class ServentTable;
class SystemServices;

class NodeContext {
public:
    NodeContext(SystemServices& sys, AppHost& host, ServentManager& settings, ChannelManager& channels,
                ServentTable& servents)
        : sys(sys), host(host), settings(settings), channels(channels), servents(servents)
    {
    }
    virtual ~NodeContext() = default;
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;

    // The roles a slot's thread runs; each may throw to end the connection.
    // An accepted connection, from its first line to its end.
    virtual void serveIncoming(Servent& slot);
    // The peer handshake and packet loop of an outgoing slot, once connected.
    virtual void runOutgoingPeer(Servent& slot);
    // The relay stream to a host that asked for it by a push.
    virtual void runPushReply(Servent& slot);

    // Writes the settings file; false when there is nowhere to write or it failed.
    virtual bool saveSettings() { return false; }

    SystemServices& sys;
    AppHost& host;
    ServentManager& settings;
    ChannelManager& channels;
    ServentTable& servents;
    // The file the `accessLog` setting names, written by every slot's thread.
    AccessLog accessLog;
};
