#include "peer/PeerSession.h"

#include <algorithm>
#include <thread>

#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/SystemServices.h"
#include "peer/PacketPipeline.h"
#include "peer/PeerSlots.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

constexpr uint32_t pacingSlice = 1000;  // ms

PeerSlot& entryOf(PeerSlots& peers, Servent& slot)
{
    PeerSlot* entry = peers.find(slot);
    if (!entry) throw StreamException("Not a peer slot");
    return *entry;
}

}  // namespace

PeerSession::PeerSession(PeerSlots& table, Servent& s)
    : slot(s), node(s.node()), peers(table), peerSlot(entryOf(table, s)),
      packetStream(node.sys, node.state.originatedIds)
{
    // Marks the receive buffer as holding no packet yet.
    packet.function = 0xFF;
    packet.length = 0;
    peerSlot.session.store(this, std::memory_order_seq_cst);
}

PeerSession::~PeerSession()
{
    peerSlot.session.store(nullptr, std::memory_order_seq_cst);
    // A pin lasts one queueing, so this wait is short.
    while (peerSlot.pins.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

bool PeerSession::queuePacket(const NetPacket& p, bool toPriorityQueue)
{
    if (!queue.queuePacket(p, toPriorityQueue, node.settings.useFlowControl.load(std::memory_order_relaxed)))
        return false;
    // The packet loop may be asleep on its socket; the socket outlives the
    // session, which the caller's pin keeps.
    if (Socket* sleeping = waiting.load(std::memory_order_acquire)) sleeping->wakeWaiter();
    return true;
}

bool PeerSession::sendQueuedPacket()
{
    return queue.sendNext([&](const NetPacket& p) {
        packetStream.transmitPacket(p);
        peerSlot.seenPacketIds.add(p.id, node.sys.getTime());
    });
}

void PeerSession::publishCounts()
{
    PeerSlot& c = peerSlot;
    c.packetsIn.store(packetStream.packetsRead(), std::memory_order_relaxed);
    c.packetsOut.store(packetStream.packetsWritten(), std::memory_order_relaxed);
    c.normalQueued.store(int32_t(queue.normalQueued()), std::memory_order_relaxed);
    c.priorityQueued.store(int32_t(queue.priorityQueued()), std::memory_order_relaxed);
    c.flowControl.store(queue.flowControl(), std::memory_order_relaxed);
}

void PeerSession::runPacketLoop()
{
    try {
        packetLoopBody();
    } catch (const StreamException& e) {
        logErrorMessage("Servent closed: %s", e.what());
    }
}

void PeerSession::packetLoopBody()
{
    Socket& sock = *slot.socket();
    SystemServices& sys = node.sys;
    NodeSettings& sm = node.settings;

    packetStream.attach(&sock);
    waiting.store(&sock, std::memory_order_release);
    slot.setStatus(Servent::statusConnected);
    node.state.wakeMaintenance();  // the count of connected peers changed
    sock.timeout = Servent::connectTimeout;
    packetStream.pingPeer(2);
    if (slot.type != Servent::typeLookup) node.channels.announceChannels(&slot, node.channels.minBroadcastTTL, 2);

    uint32_t now = sys.getTime();
    pingSentAt = now;
    dataSeenAt = now;
    bool pingedOnce = false;
    uint64_t previousBytes = 0;

    while (slot.thread.active && sock.active()) {
        if (sock.bytesAvailable() > 0) {
            dataSeenAt = sys.getTime();
            if (packetStream.receivePacket(packet))
                processPacket(*this);
            else
                logErrorMessage("Bad packet");
        }

        sendQueuedPacket();
        publishCounts();

        now = sys.getTime();
        uint32_t idle = now - dataSeenAt;
        if (!pingedOnce) {
            if (now - pingSentAt > firstPingAfter) {
                packetStream.pingPeer(7);
                pingSentAt = now;
                pingedOnce = true;
            }
        } else if (idle > idlePingAfter && now - pingSentAt > idlePingAfter) {
            packetStream.pingPeer(1);
            pingSentAt = now;
        }
        if (idle > silentPeerTimeout) throw TimeoutException("Timeout");

        // Holds the connection near serventBandwidth bits per second, both directions together.
        uint64_t total = uint64_t(sock.totalBytesIn) + sock.totalBytesOut;
        uint32_t bytes = uint32_t(total - previousBytes);
        previousBytes = total;
        if (bytes == 0 && queue.normalQueued() + queue.priorityQueued() == 0) {
            // Nothing moved and nothing to send: sleep until the peer sends,
            // a packet is queued, the connection is stopped, or a ping or the
            // time-out is due.
            sys.waitForInput(sock, msUntilKeepAlive(pingedOnce));
            continue;
        }
        uint32_t pause = uint32_t(std::max(0, sm.idleSleepTime.load(std::memory_order_relaxed)));
        uint32_t bandwidth = uint32_t(std::max(0, sm.serventBandwidth.load(std::memory_order_relaxed)));
        if (bytes != 0 && bandwidth >= 8) pause = std::max(pause, uint32_t(uint64_t(bytes) * 1000 / (bandwidth / 8)));
        // A long pause (seconds for one hit at the default bandwidth) is slept in
        // pieces, so a connection asked to stop does not wait it out.
        while (pause > 0 && slot.thread.active) {
            uint32_t piece = std::min(pause, pacingSlice);
            sys.sleep(int32_t(piece));
            pause -= piece;
        }
    }
}

int32_t PeerSession::msUntilKeepAlive(bool pingedOnce)
{
    // The clock counts whole seconds: each due time is the first second at
    // which the loop's own test above passes.
    const uint32_t pingDue =
        pingedOnce ? std::max(dataSeenAt, pingSentAt) + idlePingAfter + 1 : pingSentAt + firstPingAfter + 1;
    const uint32_t timeoutDue = dataSeenAt + silentPeerTimeout + 1;
    const int32_t left = int32_t(std::min(pingDue, timeoutDue) - node.sys.getTime());
    const int32_t least = std::max(1, node.settings.idleSleepTime.load(std::memory_order_relaxed));
    return std::max(least, left * 1000);
}

void PeerSession::runRootPongLoop()
{
    try {
        rootPongLoopBody();
    } catch (const StreamException& e) {
        logErrorMessage("Relay: %s", e.what());
    }
}

void PeerSession::rootPongLoopBody()
{
    Socket& sock = *slot.socket();
    sock.timeout = Servent::connectTimeout;
    packetStream.attach(&sock);
    slot.setStatus(Servent::statusConnected);
    packetStream.pingPeer(2);

    HostText peer(slot.remoteHost());
    while (slot.thread.active && sock.active()) {
        if (!packetStream.receivePacket(packet)) continue;
        uint32_t version = packet.id.version();
        logNetworkMessage("packet in: %d v%05x from %s", int(packet.function), unsigned(version), peer.text);
        node.state.recordAgentVersion(version);

        if (packet.function == NetPacket::functionPong) {
            PongPayload pong = packet.readPong();
            HostText announced(pong.host);
            logNetworkMessage("pong: %s", announced.text);
            if (pong.host.ip != 0 && pong.host.port != 0)
                node.state.hostCache.rememberHost(pong.host, hostServent, 0, slot.networkID);
            return;
        }
        if (packet.function == NetPacket::functionPing) answerPingWithPongs();
        publishCounts();
        if (packetStream.packetsRead() > rootPacketLimit) return;
    }
}

// Eight pongs from the hosts that suit this peer, starting anywhere among them.
void PeerSession::answerPingWithPongs()
{
    HostAddr hosts[rootPongHosts];
    int32_t n = node.state.hostCache.newestPeerHosts(hosts, rootPongHosts, slot.remoteHost());
    HostText peer(slot.remoteHost());
    if (n <= 0) {
        logNetworkMessage("No Pongs to send");
        return;
    }
    int32_t at = int32_t(node.sys.nextRandom() % uint32_t(n));
    NetPacket pong;
    for (int32_t i = 0; i < rootPongsPerPing; ++i) {
        packet.hops = 1;
        pong.makePong(hosts[at], false, packet, 0, 0);
        packetStream.transmitPacket(pong);
        at = (at + 1) % n;
    }
    logNetworkMessage("Sent 8 pongs to %s", peer.text);
}
