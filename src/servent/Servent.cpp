#include "servent/Servent.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "servent/NodeContext.h"
#include "servent/RequestGate.h"
#include "servent/RequestReply.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

constexpr std::array<const char*, 8> typeNames = {"NONE", "ALLOCATED", "OUT", "IN", "SERVER", "CHECK", "STREAM", "LOOKUP"};
constexpr std::array<const char*, 12> statusNames = {"NONE",      "CONNECTING", "PROTOCOL", "HANDSHAKE",
                                                     "CONNECTED", "CLOSING",    "LISTENING", "TIMEOUT",
                                                     "REFUSED",   "VERIFIED",   "ERROR",    "WAIT"};

}  // namespace

const char* Servent::typeName(int32_t t)
{
    return t >= 0 && size_t(t) < typeNames.size() ? typeNames[size_t(t)] : "UNKNOWN";
}

const char* Servent::statusName(int32_t s)
{
    return s >= 0 && size_t(s) < statusNames.size() ? statusNames[size_t(s)] : "UNKNOWN";
}

Servent::Servent() { reset(true); }

Servent::~Servent() = default;

void Servent::reset(bool closeFirst)
{
    if (closeFirst) close();
    // A slot reset without closing drops whatever socket it still has.
    if (sock) releaseSocket();
    // Outside the table lock: what the peer role keeps of the slot has locks of its own.
    if (context) context->peers().slotReset(*this);
    // The maintenance threads restart listeners and replace peers.
    const int32_t was = type;
    const bool wakes = was == typeServer || was == typeOut || was == typeLookup ||
                       (was == typeIn && status == statusConnected);
    // claimSlot, the searches by host and labels() read these under the table lock.
    underTableLock([this] { clearFields(); });
    if (wakes && context) context->state.wakeMaintenance();
}

void Servent::clearFields()
{
    networkID.clear();
    agent[0] = 0;
    channelId.clear();
    push.clear();
    allow = 255;
    sendPos = 0;
    statusSince = 0;
    // Last, so that a slot never looks free before it is clean.
    status = statusNone;
    if (!keepType) type = typeNone;
}

void Servent::close()
{
    thread.active = false;
    setStatus(statusClosing);
    std::unique_ptr<Socket> old = releaseSocket();
    if (old) old->close();
}

void Servent::stop()
{
    thread.active = false;
    std::lock_guard<std::mutex> guard(sockLock);
    if (sock) sock->wakeWaiter();
}

void Servent::abort()
{
    thread.active = false;
    std::lock_guard<std::mutex> guard(sockLock);
    // The slot's own thread may be inside a read or write on it: it closes it.
    if (sock) sock->interrupt();
}

void Servent::endThread()
{
    reset(true);
    thread.lock.unlock();
}

void Servent::ensureSlotFree()
{
    if (sock) throw StreamException("Socket already set");
    if (thread.active) throw StreamException("Thread already active");
}

void Servent::createSocket()
{
    if (sock) logErrorMessage("Servent::createSocket attempt made while active");
    std::unique_ptr<Socket> fresh = node().sys.createSocket();
    if (!fresh) throw StreamException("Unable to create socket");
    setSocket(std::move(fresh));
}

void Servent::setStatus(int32_t s)
{
    if (s == status) return;
    status = s;
    if (s == statusHandshake || s == statusConnected || s == statusListening) statusSince = node().sys.getTime();
}

HostAddr Servent::remoteHost() const
{
    return remote.load();
}

void Servent::attach(NodeContext& node)
{
    context = &node;
    // The slot's thread logs through its node's switches.
    thread.logGate = &node.settings.logGate;
}

bool Servent::isPrivateHost() const { return node().settings.matchesFilter(AddressFilter::flagPrivate, remoteHost()); }

bool Servent::permits(uint32_t bits) const { return node().settings.permits(remoteHost(), allow, bits); }

void Servent::setSocket(std::unique_ptr<Socket> socket)
{
    HostAddr remote = socket ? socket->host : HostAddr();
    {
        std::lock_guard<std::mutex> guard(sockLock);
        sock = std::move(socket);
    }
    setRemote(remote);
}

std::unique_ptr<Socket> Servent::releaseSocket()
{
    std::unique_ptr<Socket> given;
    {
        std::lock_guard<std::mutex> guard(sockLock);
        given = std::move(sock);
    }
    setRemote(HostAddr());
    return given;
}

int32_t Servent::waitingFrom(const HostAddr& host) const
{
    const RequestGate* waiting = gate.load(std::memory_order_acquire);
    return waiting ? waiting->countFrom(host) : 0;
}

uint32_t Servent::socketOutputRate() const
{
    std::lock_guard<std::mutex> guard(sockLock);
    return sock ? sock->bytesOutPerSec.load(std::memory_order_relaxed) : 0;
}

void Servent::setNetworkID(const UniqueId& id)
{
    underTableLock([&] { networkID = id; });
}

Servent::Labels Servent::labels() const
{
    Labels out;
    underTableLock([&] {
        copyText(out.agent, agent);
        out.networkID = networkID;
        out.channelId = channelId;
    });
    out.sendPos = sendPos.load(std::memory_order_relaxed);
    return out;
}

void Servent::PushClaim::clear()
{
    targetIp = 0;
    channelIndex = -1;
    askedVia = 0;
    id.clear();
}

void Servent::setAgent(const char* text)
{
    underTableLock([&] { copyText(agent, text); });
}

void Servent::setChannelId(const UniqueId& id)
{
    underTableLock([&] { channelId = id; });
}

void Servent::setRemote(const HostAddr& host)
{
    remote.store(host);
}

// ---- Starting a role ----------------------------------------------------------

bool Servent::startListener(const HostAddr& host, bool reportFailure)
{
    try {
        ensureSlotFree();
        status = statusWait;
        if (!gateOwner) {
            gateOwner = std::make_unique<RequestGate>();
            gate.store(gateOwner.get(), std::memory_order_release);
        }
        createSocket();
        sock->bind(host);
        setRemote(sock->host);
        thread.data = this;
        thread.func = listenerLoop;
        type = typeServer;
        if (!node().sys.startThread(&thread)) throw StreamException("Can`t start thread");
        return true;
    } catch (const StreamException& e) {
        if (reportFailure) logErrorMessage("Bad server: %s", e.what());
        reset(true);
        return false;
    }
}

void Servent::acceptIncoming(std::unique_ptr<Socket> socket, uint32_t allowMask)
{
    try {
        ensureSlotFree();
        allow = allowMask;
        type = typeIn;
        setSocket(std::move(socket));
        thread.data = this;
        thread.func = runIncoming;
        setStatus(statusProtocol);
        if (!node().sys.startThread(&thread)) {
            reset(true);
            logErrorMessage("Unable to start incoming thread");
        }
    } catch (const StreamException& e) {
        logErrorMessage("Incoming error: %s", e.what());
        reset(true);
    }
}

bool Servent::startOutgoing(const HostAddr& host, int32_t outType)
{
    HostText target(host);
    try {
        ensureSlotFree();
        createSocket();
        type = outType;
        sock->timeout = connectTimeout;
        sock->open(host);
        setRemote(sock->host);
        if (!permits(NodeSettings::allowServent)) throw StreamException("Servent not allowed");
        thread.data = this;
        thread.func = runOutgoing;
        logNetworkMessage("Starting outgoing to %s", target.text);
        if (!node().sys.startThread(&thread)) throw StreamException("Can`t start thread");
        return true;
    } catch (const StreamException& e) {
        logErrorMessage("Unable to open connection to %s - %s", target.text, e.what());
        reset(true);
        return false;
    }
}

void Servent::startPushReply(const HostAddr& host, int32_t channelIndex, const UniqueId& pushID)
{
    HostText target(host);
    try {
        ensureSlotFree();
        UniqueId pushedChannel;
        if (!findPushChannel(channelIndex, pushedChannel)) throw StreamException("No channel");
        setChannelId(pushedChannel);
        push.channelIndex = channelIndex;
        push.id = pushID;
        createSocket();
        sock->open(host);
        setRemote(sock->host);
        if (!permits(NodeSettings::allowData)) throw StreamException("Servent not allowed");
        // The push target is connected from the thread that handled the push packet.
        sock->connect();
        thread.data = this;
        thread.func = runPushReply;
        type = typeStream;
        if (!node().sys.startThread(&thread)) throw StreamException("Can`t start thread");
    } catch (const StreamException& e) {
        logErrorMessage("Giv error: 0x%x to %s: %s", unsigned(channelIndex), target.text, e.what());
        reset(true);
    }
}

// ---- Thread routines ------------------------------------------------------------

namespace {

// One address that no private filter covers may hold only so many slots and
// waiting connections, so a crowd of slow clients behind it cannot lock
// everyone else out.
bool tooManyFrom(NodeContext& node, const HostAddr& host)
{
    int32_t limit = node.settings.maxIncomingPerHost;
    if (limit <= 0 || node.settings.matchesFilter(AddressFilter::flagPrivate, host)) return false;
    return node.servents.countFromAddress(host) >= limit;
}

// Connections taken from the backlog in one pass, so the waiting ones are
// looked after between bursts.
constexpr int acceptsPerPass = 64;

}  // namespace

int Servent::listenerLoop(ThreadRecord* record)
{
    ThreadGuard<Servent> guard(record);
    Servent& self = guard.owner;
    NodeContext& node = self.node();
    RequestGate& gate = *self.gateOwner;
    // A connection gets a slot, and a thread, only once its request is in.
    const RequestGate::Outlets out{[&](std::unique_ptr<Socket> incoming) {
        Servent* slot = node.servents.claimSlot();
        if (slot) {
            slot->setNetworkID(node.settings.networkID);
            slot->acceptIncoming(std::move(incoming), self.allow);
        } else {
            logErrorMessage("Out of servents");
            incoming->close();
        }
    }};
    try {
        if (!self.sock) throw StreamException("Server has no socket");
        self.setStatus(statusListening);
        HostText at(self.sock->host);
        if (node.settings.isRoot)
            logDebugMessage("Root Server started: %s", at.text);
        else
            logDebugMessage("Server started: %s", at.text);

        while (self.thread.active && self.sock->active()) {
            const RequestGate::Limits limits{connectTimeout, node.settings.requestDeadline};
            // A failing listener (out of handles, say) must not spin the CPU.
            if (!gate.wait(*self.sock, waitSliceMs, limits))
                node.sys.sleep(node.settings.idleSleepTime.load(std::memory_order_relaxed));
            for (int i = 0; i < acceptsPerPass && self.thread.active; ++i) {
                std::unique_ptr<Socket> incoming = self.sock->acceptWaiting();
                if (!incoming) break;
                node.state.noteIncomingFrom(incoming->host);
                if (tooManyFrom(node, incoming->host)) {
                    // Closed unanswered: an answer would be one more write a flood could stall.
                    HostText from(incoming->host);
                    logNetworkMessage("Too many connections from %s", from.text);
                    incoming->close();
                } else if (!node.servents.hasFreeSlot()) {
                    logErrorMessage("Out of servents");
                    incoming->close();
                } else {
                    gate.admit(std::move(incoming), out);
                }
            }
            gate.sweep(limits, out);
        }
    } catch (const StreamException& e) {
        logErrorMessage("Server Error: %s:%d", e.what(), int(e.code));
    }
    gate.clear();
    logDebugMessage("Server stopped");
    return 0;
}

int Servent::runIncoming(ThreadRecord* record)
{
    ThreadGuard<Servent> guard(record);
    Servent& self = guard.owner;
    self.requestStarted = std::chrono::steady_clock::now();
    self.request.clear();
    NotedRequestHeaders noted(self.request);
    try {
        self.node().serveIncoming(self);
    } catch (const HTTPException& e) {
        if (self.sock) writeRefusal(*self.sock, e);
        logErrorMessage("Incoming HTTP error: %s%s", e.what(), RequestOrigin(self).text);
    } catch (const GeneralException& e) {
        logErrorMessage("Incoming Connect error: %s%s", e.what(), RequestOrigin(self).text);
    }
    self.recordAccess(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - self.requestStarted));
    return 0;
}

void Servent::recordAccess(std::chrono::milliseconds took)
{
    // HTTP requests only, and only those whose connection stayed here (an
    // encoder's or a push's went to its channel).
    NodeContext& node = this->node();
    if (!request.http || !sock || !node.accessLog.active()) return;
    AccessEntry entry;
    entry.client = remoteHost();
    entry.time = node.sys.getTime();
    entry.request = &request;
    entry.answerStart = sock->sentStart();
    entry.bytesSent = sock->sentTotal();
    entry.durationMs = took.count();
    char line[4096];
    formatAccessLine(line, sizeof line, entry);
    node.accessLog.append(line);
}

RequestOrigin::RequestOrigin(const Servent& servent)
{
    HostText from(servent.remoteHost());
    char target[128];
    servent.request.target(target, sizeof target);
    if (target[0])
        std::snprintf(text, sizeof text, " (client %s, %s)", from.text, target);
    else
        std::snprintf(text, sizeof text, " (client %s)", from.text);
}

int Servent::runOutgoing(ThreadRecord* record)
{
    ThreadGuard<Servent> guard(record);
    guard.owner.node().peers().runOutgoing(guard.owner);
    return 0;
}

int Servent::runPushReply(ThreadRecord* record)
{
    ThreadGuard<Servent> guard(record);
    Servent& self = guard.owner;
    try {
        self.node().runPushReply(self);
    } catch (const StreamException& e) {
        logErrorMessage("GIV: %s", e.what());
    }
    return 0;
}

bool Servent::findPushChannel(int32_t channelIndex, UniqueId& channelID)
{
    Channel* ch = node().channels.channelByIndex(channelIndex);
    if (!ch) return false;
    channelID = ch->infoId();
    return true;
}
