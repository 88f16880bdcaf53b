#pragma once
// One running node, in the manner of a daemon's instance object: it owns the
// long-lived objects (the settings, the run-time state, the connection slots,
// the channel manager, the peer connections and network, and the maintenance
// threads) and hands them explicitly to whatever needs them, so a process can
// run several nodes (tests do). The services it runs on are its own or, in
// tests, lent to it.
//
// Only the running program publishes its node, in one place (app/), for the
// signal handling and the front end; nothing else reaches a node globally.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/ChannelManager.h"
#include "node/MaintenanceThreads.h"
#include "peer/PeerConnections.h"
#include "peer/PeerNetwork.h"
#include "servent/NodeContext.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

class AppHost;
class StreamLoop;
class SystemServices;

class Node {
    struct Parts;
    // First, so that the parts exist before the references below are bound to
    // them, and the services outlive the parts.
    std::unique_ptr<SystemServices> ownedServices;
    std::unique_ptr<Parts> parts;

public:
    // The slots a root node has at least, whatever maxServents says.
    static constexpr int32_t rootServents = 256;

    // A node on services it owns.
    Node(std::unique_ptr<SystemServices> services, AppHost& host);
    // A node on services that outlive it (tests).
    Node(SystemServices& services, AppHost& host);
    // Stops every thread of the node and waits for them, briefly.
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Reads the settings file (written first from the defaults when it cannot
    // be opened) and restores the channels it lists. Later saves go to the same
    // file. False when it cannot be read. A value that keeps the node from
    // starting (a port outside 1 to 65534) is told by startRefusal.
    bool loadSettings(const char* path);
    // Why the settings file keeps the node from starting; empty when nothing does.
    const std::string& startRefusal() const { return refusal; }
    // Reads the file loadSettings named again, applying each value as the
    // settings page would (a changed port moves the listeners); the channels
    // it lists are not started twice. False when it cannot be read.
    bool reloadSettings();
    // Writes the settings, the channels worth keeping and the connected peers
    // to the file loadSettings named; false without one or when it fails
    // (state.saveFailure then says why, and the log too).
    bool saveSettings();

    // Starts the server, connect and idle threads.
    bool start();
    // Asks every thread of the node to end and waits (bounded) until none runs;
    // true when all ended.
    bool stop();

    SystemServices& sys;
    AppHost& host;
    NodeSettings& settings;
    NodeState& state;
    ServentTable& servents;
    ChannelManager& channels;
    // What the slots and their roles reach of this node.
    NodeContext& context();
    MaintenanceThreads& maintenance();
    // The peer connections: the connect pass, the peers' slots and roles.
    PeerConnections& peerConnections();
    // The threads that serve answered players and relays.
    StreamLoop& streamLoop();

private:
    std::string settingsPath;
    std::string refusal;
    // One save at a time: pages, the shutdown countdown and the signal all save.
    std::mutex saveLock;
};
