#include "node/MaintenanceThreads.h"

#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/UniqueId.h"
#include "peer/PeerConnections.h"
#include "servent/NodeContext.h"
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
        if (self->peers.connectPass(networkID))
            self->node.sys.sleep(self->node.settings.idleSleepTime.load(std::memory_order_relaxed));
        else if (record->active)
            wake.wait(self->node.sys, seen, restDelay);
    }
    return 0;
}

// ---- Idle thread -------------------------------------------------------------------

void MaintenanceThreads::idlePass()
{
    node.sys.stats().updateRates(node.sys.getTime());
    // Channel announcements, automatic queries, hit expiry and idle channels.
    node.channels.housekeeping();

    peers.stopSurplus();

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
