#pragma once
// The node's three maintenance threads. The server thread keeps both listeners
// up and works out whether the node is firewalled; the connect thread runs the
// peer connections' connect pass, which keeps enough outgoing peer connections;
// the idle thread updates the rates, has the peer connections stop their
// surplus and runs the shutdown countdown.
//
// Each loop is one pass function called between pauses, so a pass can be run
// on its own. Between passes they sleep on the settings' maintenance wake-up,
// so an idle node wakes them about once a second.

#include <array>
#include <atomic>
#include <cstdint>

#include "core/ThreadRecord.h"

class NodeContext;
class PeerConnections;
class Servent;

class MaintenanceThreads {
public:
    static constexpr uint32_t lookupInterval = 86400;  // seconds between forced bootstrap lookups
    static constexpr int32_t idleStartDelay = 2000;    // ms before the idle thread's first pass
    static constexpr int32_t idlePassDelay = 500;      // ms between idle passes while shutting down
    static constexpr int32_t restDelay = 1000;         // ms at most between passes with nothing rung
    static constexpr uint32_t bindFailureReportInterval = 60;  // seconds between "Bad server" lines

    MaintenanceThreads(NodeContext& node, PeerConnections& peers) : node(node), peers(peers) {}
    MaintenanceThreads(const MaintenanceThreads&) = delete;
    MaintenanceThreads& operator=(const MaintenanceThreads&) = delete;

    // Starts the server, connect and idle threads in that order; false at the
    // first that does not start.
    bool start();

    static int serverThread(ThreadRecord* record);
    static int connectThread(ThreadRecord* record);
    static int idleThread(ThreadRecord* record);

    // The server thread's two slots for the life of the process; false when the
    // table has no two free slots.
    bool claimListeners();
    void serverPass();
    void idlePass();

    // Null until the server thread has claimed it; the program's main thread
    // waits on these for the listeners to come up.
    Servent* listener(int i) const { return listeners[size_t(i)].load(std::memory_order_acquire); }

    NodeContext& node;
    PeerConnections& peers;
    ThreadRecord serverRecord;
    ThreadRecord connectRecord;
    ThreadRecord idleRecord;

private:
    void abortListeners();

    std::array<std::atomic<Servent*>, 2> listeners{};
    uint32_t lastForcedLookup = 0;  // 0: none yet, so the first pass forces one
    uint32_t lastBindFailureReport = 0;  // 0: no failed bind reported yet
};
