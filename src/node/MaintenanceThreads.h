#pragma once
// The node's three maintenance threads. The server thread keeps both listeners
// up and works out whether the node is firewalled; the connect thread keeps
// enough outgoing peer connections, asking the bootstrap host when too few
// hosts are known; the idle thread updates the rates, stops surplus
// connections and runs the shutdown countdown.
//
// Each loop is one pass function called between pauses, so a pass can be run
// on its own. Between passes they sleep on the settings' maintenance wake-up,
// so an idle node wakes them about once a second.

#include <array>
#include <atomic>
#include <cstdint>

#include "core/ThreadRecord.h"
#include "core/UniqueId.h"

class NodeContext;
class Servent;

class MaintenanceThreads {
public:
    static constexpr uint32_t lookupInterval = 86400;  // seconds between forced bootstrap lookups
    static constexpr int32_t idleStartDelay = 2000;    // ms before the idle thread's first pass
    static constexpr int32_t idlePassDelay = 500;      // ms between idle passes while shutting down
    static constexpr int32_t restDelay = 1000;         // ms at most between passes with nothing rung
    static constexpr uint32_t bindFailureReportInterval = 60;  // seconds between "Bad server" lines

    explicit MaintenanceThreads(NodeContext& node) : node(node) {}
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
    // True when it tried a host, so the next pass need not wait for a change.
    bool connectPass(const UniqueId& networkID);
    void idlePass();

    // Null until the server thread has claimed it; the program's main thread
    // waits on these for the listeners to come up.
    Servent* listener(int i) const { return listeners[size_t(i)].load(std::memory_order_acquire); }

    NodeContext& node;
    ThreadRecord serverRecord;
    ThreadRecord connectRecord;
    ThreadRecord idleRecord;

private:
    void abortListeners();

    std::array<std::atomic<Servent*>, 2> listeners{};
    uint32_t lastForcedLookup = 0;  // 0: none yet, so the first pass forces one
    // A bootstrap host that cannot even be tried (no address, refused by the
    // filters) is left alone this long, as a failed bootstrap connection is.
    uint32_t lookupHeldUntil = 0;
    uint32_t lastBindFailureReport = 0;  // 0: no failed bind reported yet
};
