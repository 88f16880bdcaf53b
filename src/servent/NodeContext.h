#pragma once
// What a connection slot and the roles it runs reach of the node they belong
// to: its services, settings, run-time state, channels and slot table, and the
// roles of a connection, which the node's request routing and its peer layer
// provide from above. The node fills one in when it is built and hands it to
// its slot table; a bare context (tests of the slots alone) refuses every role
// with 503.
//
// It is also what a change of a setting sets off on this node (the listeners,
// the broadcasts, the announced address): the admin form and the front end
// apply settings with it.

#include "settings/SettingsTable.h"

#include "servent/AccessLog.h"
#include "servent/PeerRole.h"

class AppHost;
class ChannelManager;
class NodeSettings;
class NodeState;
class Servent;
class ServentTable;
class StreamLoop;
class SystemServices;

class NodeContext : public SettingEffects {
public:
    NodeContext(SystemServices& sys, AppHost& host, NodeSettings& settings, NodeState& state, ChannelManager& channels,
                ServentTable& servents)
        : sys(sys), host(host), settings(settings), state(state), channels(channels), servents(servents)
    {
    }
    ~NodeContext() override = default;
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;

    // The roles a slot's thread runs; each may throw to end the connection.
    // An accepted connection, from its first line to its end.
    virtual void serveIncoming(Servent& slot);
    // The relay stream to a host that asked for it by a push.
    virtual void runPushReply(Servent& slot);

    // Writes the settings file; false when there is nowhere to write or it
    // failed (state.saveFailure then says why).
    virtual bool saveSettings() { return false; }

    // The settings objects, for applySetting with this node's effects.
    SettingsObjects settingsObjects() const;
    // A changed port: the server thread closes both listeners and opens them
    // again on the new ports at its next pass.
    void restartListeners() override;
    void broadcastMessageChanged() override;
    void forcedAddressChanged() override;

    SystemServices& sys;
    AppHost& host;
    NodeSettings& settings;
    NodeState& state;
    ChannelManager& channels;
    ServentTable& servents;
    // The file the `accessLog` setting names, written by every slot's thread.
    AccessLog accessLog;
    // What takes answered players and relays off their slots (the stream
    // role's loop, set by the node before it starts); null: each is served
    // on its slot's thread to the end.
    StreamLoop* streamLoop = nullptr;
    // The peer role (peer connections and what the pages show of them), set by
    // the node before it starts; without one, peers() is the inert PeerRole.
    PeerRole* peerRole = nullptr;
    PeerRole& peers() const;
};
