#include "node/MaintenanceThreads.h"

#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "servent/NodeContext.h"
#include "servent/PeerConnections.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

bool MaintenanceThreads::start()
{
    ThreadRecord* records[] = {&serverRecord, &connectRecord, &idleRecord};
    ThreadFunc funcs[] = {serverThread, connectThread, idleThread};
    for (int i = 0; i < 3; ++i) {
        records[i]->data = this;
        records[i]->func = funcs[i];
        records[i]->logGate = &node.settings.logGate;
        if (!node.sys.startThread(records[i])) return false;
    }
    return true;
}

// ---- Server thread -----------------------------------------------------------------

bool MaintenanceThreads::claimListeners()
{
    for (std::atomic<Servent*>& held : listeners) {
        Servent* l = held.load(std::memory_order_relaxed);
        if (!l) {
            l = node.servents.claimSlot();
            if (!l) return false;
            l->keepType = true;
            held.store(l, std::memory_order_release);
        }
    }
    return true;
}

void MaintenanceThreads::abortListeners()
{
    for (const std::atomic<Servent*>& held : listeners)
        if (Servent* l = held.load(std::memory_order_relaxed)) l->abort();
}

void MaintenanceThreads::serverPass()
{
    NodeSettings& m = node.settings;
    if (node.state.restartServers) {
        abortListeners();
        node.state.restartServers = false;
    }

    if (!m.autoServe) {
        abortListeners();
        for (int32_t i = 0; i < node.servents.size(); ++i) {
            Servent& s = node.servents.slot(i);
            if (s.type == Servent::typeIn) s.stop();
        }
        node.state.noteServingStopped();
        return;
    }

    // Only this thread sets the listeners, so it reads them plainly.
    Servent* const first = listeners[0].load(std::memory_order_relaxed);
    Servent* const second = listeners[1].load(std::memory_order_relaxed);
    first->allow = m.allowServer1.load();
    second->allow = m.allowServer2.load();
    node.state.checkFirewallTimeout(first->statusSince);

    uint32_t now = node.sys.getTime();
    if (lastForcedLookup == 0 || now - lastForcedLookup >= lookupInterval) {
        node.state.forceLookup = true;
        lastForcedLookup = now;
    }

    if (first->status == Servent::statusNone || second->status == Servent::statusNone) {
        logDebugMessage("Starting servers");
        node.state.forceLookup = true;
        node.state.noteListenersStarting();
        HostAddr firstHost = node.state.ownHost();
        HostAddr secondHost = firstHost;
        secondHost.port = uint16_t(firstHost.port + 1);
        // The pass comes round every few milliseconds, so a port that stays
        // taken is reported once a minute, not hundreds of times a second.
        const bool report = lastBindFailureReport == 0 || now - lastBindFailureReport >= bindFailureReportInterval;
        bool failed = false;
        // The masks again, right before starting: a listener that has just reset
        // itself holds the open mask of a free slot.
        if (first->status == Servent::statusNone) {
            first->allow = m.allowServer1.load();
            failed |= !first->startListener(firstHost, report);
        }
        if (second->status == Servent::statusNone) {
            second->allow = m.allowServer2.load();
            failed |= !second->startListener(secondHost, report);
        }
        if (failed && report) lastBindFailureReport = now;
    }
}

int MaintenanceThreads::serverThread(ThreadRecord* record)
{
    auto* self = static_cast<MaintenanceThreads*>(record->data);
    record->enter();
    std::lock_guard<std::mutex> running(record->lock, std::adopt_lock);
    if (!self->claimListeners()) {
        logErrorMessage("Out of servents");
        return 0;
    }
    WakeSignal& wake = self->node.state.maintenanceWake;
    while (record->active) {
        const uint64_t seen = wake.mark();
        self->serverPass();
        // Its deadlines (firewall time-out, lookups, a bind to retry) are seconds apart.
        if (record->active) wake.wait(self->node.sys, seen, restDelay);
    }
    return 0;
}

// ---- Connect thread ----------------------------------------------------------------

bool MaintenanceThreads::connectPass(const UniqueId& networkID)
{
    NodeSettings& m = node.settings;
    ServentTable& table = node.servents;

    if (!m.autoConnect) {
        for (int32_t i = 0; i < table.size(); ++i) {
            Servent& s = table.slot(i);
            if (s.type == Servent::typeOut) s.stop();
        }
        return false;
    }

    int32_t connected = table.countConnected(Servent::typeIn) + table.countConnected(Servent::typeOut);
    if (connected >= m.minConnected && !node.state.forceLookup) return false;

    uint32_t now = node.sys.getTime();
    bool lookupDue = node.state.hostCache.countHostsOfType(hostServent) < m.maxTryout || node.state.forceLookup;
    const FixedString lookupSetting = m.lookupHost.get();
    const char* lookupName = lookupSetting.text();
    // Without a bootstrap host the node waits for cached hosts or a "connect" command.
    if (lookupDue && lookupName[0] && int32_t(now - lookupHeldUntil) >= 0) {
        HostAddr lookup;
        lookup.fromName(lookupName, NodeSettings::defaultPort);
        if (!table.findSlotByHost(lookup.ip, lookup.port, networkID)) {
            if (Servent* slot = table.claimSlot()) {
                logDebugMessage("Lookup: %s", lookupName);
                slot->setNetworkID(networkID);
                // Without the hold, a name that does not resolve would be
                // looked up again on every pass.
                if (!slot->startOutgoing(lookup, Servent::typeLookup))
                    lookupHeldUntil = now + uint32_t(Servent::lookupRetryHold / 1000);
                node.state.forceLookup = false;
            }
        }
    }

    int32_t outgoing = table.countActive(Servent::typeOut);
    if (m.maxOutgoing != 0 && outgoing >= m.maxOutgoing) return false;
    if (m.maxTryout != 0 && outgoing > m.maxTryout) return false;

    HostCacheEntry peer = pickPeerToConnect(node, networkID);
    if (peer.address.ip == 0) return false;
    if (!openPeerConnection(node, peer.address, networkID, false)) node.state.hostCache.forgetHost(peer.address, hostServent);
    node.sys.sleep(m.tryoutDelay);
    return true;
}

int MaintenanceThreads::connectThread(ThreadRecord* record)
{
    auto* self = static_cast<MaintenanceThreads*>(record->data);
    record->enter();
    std::lock_guard<std::mutex> running(record->lock, std::adopt_lock);
    // Later changes of the network setting are not seen by this thread.
    UniqueId networkID = self->node.settings.networkID;
    WakeSignal& wake = self->node.state.maintenanceWake;
    while (record->active) {
        const uint64_t seen = wake.mark();
        // A host was tried: the next may be tried at once. Otherwise nothing
        // changes until a peer drops, a setting or a lookup is due, or hosts
        // arrive, which the next pass within a second picks up.
        if (self->connectPass(networkID))
            self->node.sys.sleep(self->node.settings.idleSleepTime.load(std::memory_order_relaxed));
        else if (record->active)
            wake.wait(self->node.sys, seen, restDelay);
    }
    return 0;
}

// ---- Idle thread -------------------------------------------------------------------

namespace {

// Stops the longest-running connection of a kind when there are more than allowed.
void killSurplus(NodeContext& node, int32_t type, int32_t limit, bool incoming)
{
    if (limit == 0) return;
    int32_t count = node.servents.countConnected(type);
    if (count <= limit) return;
    Servent* oldest = node.servents.oldestSlotOfType(type);
    if (!oldest) return;
    HostText host(oldest->remoteHost());
    if (incoming)
        logNetworkMessage("Killing incoming (%d): %s", int(count), host.text);
    else
        logNetworkMessage("Killing outgoing (%d): %s", int(count), host.text);
    oldest->stop();
}

}  // namespace

void MaintenanceThreads::idlePass()
{
    NodeSettings& m = node.settings;
    node.sys.stats().updateRates(node.sys.getTime());
    // Channel announcements, automatic queries, hit expiry and idle channels.
    node.channels.housekeeping();

    killSurplus(node, Servent::typeIn, m.maxIncoming, true);
    killSurplus(node, Servent::typeOut, m.maxOutgoing, false);

    if (node.state.shutdownCountdown != 0) {
        int32_t left = --node.state.shutdownCountdown;
        if (left <= 0) {
            node.saveSettings();
            node.sys.requestExit();
        }
    }
}

int MaintenanceThreads::idleThread(ThreadRecord* record)
{
    auto* self = static_cast<MaintenanceThreads*>(record->data);
    record->enter();
    std::lock_guard<std::mutex> running(record->lock, std::adopt_lock);
    self->node.sys.sleep(idleStartDelay);
    WakeSignal& wake = self->node.state.maintenanceWake;
    while (record->active) {
        const uint64_t seen = wake.mark();
        self->idlePass();
        if (!record->active) break;
        // The shutdown countdown goes in steps of its own length; everything
        // else here is counted in seconds.
        if (self->node.state.shutdownCountdown != 0)
            self->node.sys.sleep(idlePassDelay);
        else
            wake.wait(self->node.sys, seen, restDelay);
    }
    return 0;
}
