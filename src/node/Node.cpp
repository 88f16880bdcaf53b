#include "node/Node.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "net/ProxySocket.h"
#include "node/RequestRouting.h"
#include "settings/Settings.h"
#include "stream/StreamLoop.h"
#include "stream/StreamSession.h"

namespace {

// The roles of a slot's thread, as this node routes them.
class NodeWiring : public NodeContext {
public:
    NodeWiring(Node& node, SystemServices& sys, AppHost& host, NodeSettings& settings, NodeState& state,
               ChannelManager& channels, ServentTable& servents)
        : NodeContext(sys, host, settings, state, channels, servents), owner(node)
    {
    }

    void serveIncoming(Servent& slot) override { classifyIncoming(slot); }
    void runPushReply(Servent& slot) override
    {
        StreamSession(slot, slot.node().channels.channelById(slot.channelId)).run(true, false);
    }
    bool saveSettings() override { return owner.saveSettings(); }

private:
    Node& owner;
};

constexpr auto threadEndWait = std::chrono::seconds(10);

}  // namespace

// Built in the order the parts need each other; the slot table learns its node last.
// The channel manager comes last, so it goes first: its destructor stops the
// channel threads, which announce through the peer network and the wiring, while
// those still exist. The parts before it only keep a reference to it.
struct Node::Parts {
    Parts(Node& node, SystemServices& sys, AppHost& host)
        : settings(sys),
          state(sys, settings),
          sockets(settings),
          wiring(node, sys, host, settings, state, channels, servents),
          peerConnections(wiring),
          peers(wiring, peerConnections),
          maintenance(wiring, peerConnections),
          streams(wiring),
          channels(sys, settings, state, host)
    {
        servents.attach(wiring);
        servents.attachStreamRecords(&streams);
        wiring.streamLoop = &streams;
        wiring.peerRole = &peerConnections;
        channels.setNetwork(&peers);
        channels.setReaderWakeups(&streams);
    }

    NodeSettings settings;
    NodeState state;
    // Every outgoing connection goes through the proxy the settings name, if any.
    ProxySocketFactory sockets;
    ServentTable servents;
    NodeWiring wiring;
    PeerConnections peerConnections;
    PeerNetwork peers;
    MaintenanceThreads maintenance;
    // Before the channels: their rings wake its threads until they are gone.
    StreamLoop streams;
    ChannelManager channels;
};

Node::Node(std::unique_ptr<SystemServices> services, AppHost& frontEnd) : Node(*services, frontEnd)
{
    ownedServices = std::move(services);
}

Node::Node(SystemServices& services, AppHost& frontEnd)
    : parts(std::make_unique<Parts>(*this, services, frontEnd)),
      sys(services),
      host(frontEnd),
      settings(parts->settings),
      state(parts->state),
      servents(parts->servents),
      channels(parts->channels)
{
    services.setSocketFactory(&parts->sockets);
}

Node::~Node()
{
    if (!stop()) {
        // A thread still runs on the parts: leave them to it rather than free them under it.
        logErrorMessage("Node threads did not end");
        (void)parts.release();
        (void)ownedServices.release();
        return;
    }
    sys.dropSocketFactory(&parts->sockets);
}

NodeContext& Node::context() { return parts->wiring; }
MaintenanceThreads& Node::maintenance() { return parts->maintenance; }
PeerConnections& Node::peerConnections() { return parts->peerConnections; }
StreamLoop& Node::streamLoop() { return parts->streams; }

bool Node::loadSettings(const char* path)
{
    settingsPath = path ? path : "";
    if (settingsPath.empty()) return false;
    // Before the channels it lists start: one of them may name it.
    channels.setSettingsFile(path);
    SavedChannels restore;
    SettingsFileReport report;
    bool loaded = loadOrCreateSettings(path, settings, channels, state, restore, &parts->wiring, &report);
    if (const SettingsFileProblem* fatal = report.refusingStart()) {
        char text[256];
        describeProblem(path, *fatal, text, sizeof text);
        refusal = text;
    }
    for (int32_t i = 0; i < restore.count; ++i) channels.restoreChannel(restore.list[size_t(i)]);
    context().accessLog.setPath(settings.accessLog.get().text());
    return loaded;
}

bool Node::reloadSettings()
{
    if (settingsPath.empty()) return false;
    SavedChannels ignored;  // the channels of the file run already
    bool loaded = ::loadSettings(settingsPath.c_str(), settings, channels, state.hostCache, ignored, &parts->wiring);
    state.wakeMaintenance();
    // After logrotate moved it aside, the access log starts a new file.
    context().accessLog.setPath(settings.accessLog.get().text());
    context().accessLog.reopen();
    return loaded;
}

bool Node::saveSettings()
{
    if (settingsPath.empty()) return false;
    // Taken before the save lock, so no other lock is ever taken under it.
    SavedChannels saved;
    saved.count = channels.savedChannels(saved.list);
    OutgoingPeers peers;
    servents.outgoingPeers(peers);
    std::lock_guard<std::mutex> one(saveLock);
    SaveFailure failure;
    const bool written = ::saveSettings(settingsPath.c_str(), settings, channels, state, saved, peers, &failure);
    state.saveFailure.set(written ? "" : failure.reason, StringKind::Plain);
    return written;
}

bool Node::start()
{
    // Sized before any slot is used; a changed setting applies from the next start.
    int32_t slots = settings.maxServents.load(std::memory_order_relaxed);
    // Every node that bootstraps from a root connects to it, often all at
    // once when a network starts; each such connection ends at its first pong,
    // but a table of the usual size is full long before.
    if (settings.isRoot.load(std::memory_order_relaxed) && slots < rootServents) slots = rootServents;
    servents.resize(slots);
    parts->peerConnections.slots.resize(servents.size());
    // The listeners open on the port in force: a move asked for while the
    // settings were read has nothing to move yet.
    state.restartServers = false;
    if (parts->streams.threadCount() == 0 && !parts->streams.start(sys.processorCount()))
        logErrorMessage("No stream loop: every stream is served on its own thread");
    return parts->maintenance.start();
}

bool Node::stop()
{
    MaintenanceThreads& m = parts->maintenance;
    for (ThreadRecord* record : {&m.serverRecord, &m.connectRecord, &m.idleRecord}) record->active = false;
    state.wakeMaintenance();
    for (int32_t i = 0; i < servents.size(); ++i) servents.slot(i).abort();
    StreamLoop& loop = parts->streams;
    loop.stop();

    auto deadline = std::chrono::steady_clock::now() + threadEndWait;
    // A thread holds its record's lock from its first step to its last; one that
    // has been started and not yet taken the lock shows in the record's
    // started/entered counts, so a node stopped right after start() waits for it.
    auto running = [&] {
        for (ThreadRecord* record : {&m.serverRecord, &m.connectRecord, &m.idleRecord})
            if (!record->allLeft()) return true;
        for (int32_t i = 0; i < loop.threadCount(); ++i)
            if (!loop.threadRecord(i).allLeft()) return true;
        for (int32_t i = 0; i < servents.size(); ++i) {
            Servent& s = servents.slot(i);
            if (s.thread.active) s.abort();
            if (!s.thread.allLeft()) return true;
            bool started = s.keepType ? s.status != Servent::statusNone
                                      : s.type != Servent::typeNone && s.type != Servent::typeAllocated;
            if (started) return true;
        }
        return false;
    };
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A maintenance pass still under way may have started a slot thread since.
        for (ThreadRecord* record : {&m.serverRecord, &m.connectRecord, &m.idleRecord}) record->active = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
