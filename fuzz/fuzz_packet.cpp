// Reads arbitrary bytes as the packets one peer connection delivers and runs
// each through the packet pipeline, as the packet loop does: receivePacket,
// then the pipeline, then the queued packets are sent. Three connected peers
// share the input, packet by packet, so a query on one and the hit answering
// it on another meet. The first byte sets the node's state (firewalled or
// not, flow control, the network log) and which peer reads first.
//
// Every input starts from the same node state: no ids seen or originated,
// empty queues, host cache and hit lists, and the node's own two channels.
// Whatever the bytes, a broadcast never goes back to the connection it came
// from and the node keeps its channels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzSupport.h"
#include "channel/Channel.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "node/Node.h"
#include "peer/NetPacket.h"
#include "peer/PacketPipeline.h"
#include "peer/PeerSession.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

constexpr int32_t peerCount = 3;

// A peer's socket; the packets themselves come through the shared input.
class PeerSocket : public Socket {
public:
    explicit PeerSocket(const HostAddr& remote) { host = remote; }
    int32_t read(void*, int32_t) override { throw SockException("Closed on read"); }
    void write(const void*, int32_t) override {}
    void open(const HostAddr&) override {}
    void bind(const HostAddr&) override {}
    void connect() override {}
    bool active() override { return true; }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return 0; }
    HostAddr localAddress() override { return HostAddr(); }
};

struct PeerNode {
    PeerNode() : node(fuzz::services(), fuzz::host())
    {
        NodeSettings& sm = node.settings;
        node.state.ownIP = 0xC0000201u;  // 192.0.2.1
        sm.serverPort = 7144;
        const char* names[] = {"Fuzz Radio", "Test Tones"};
        const char* ids[] = {"00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100"};
        for (int i = 0; i < 2; ++i) {
            ChannelInfo info;
            info.name.set(names[i], StringKind::Plain);
            info.genre.set("test", StringKind::Plain);
            info.id.fromText(ids[i]);
            info.bitrate = 96;
            info.contentType = ContentType::MP3;
            Channel* ch = node.channels.newChannel(info);
            if (!ch) std::abort();
            ch->setStatus(ChannelStatus::BROADCAST);
        }
        for (int32_t i = 0; i < peerCount; ++i) {
            Servent& slot = node.servents.slot(i);
            slot.type = Servent::typeIn;
            slot.setSocket(std::make_unique<PeerSocket>(HostAddr(0xC6336401u + uint32_t(i), 7144)));
            sessions[i] = std::make_unique<PeerSession>(node.peerConnections().slots, slot);
            slot.status = Servent::statusConnected;
            slot.thread.active = true;
        }
    }

    void resetState(uint8_t config)
    {
        NodeSettings& sm = node.settings;
        if (node.state.originatedIds.countActive() > 0) node.state.originatedIds.clear();
        node.state.hostCache.clear();
        node.state.clearAgentVersions();
        // Clearing every list is most of a run; most inputs store no hit.
        if (node.channels.hitLists().countHitLists() > 0) node.channels.hitLists().clearHitLists();
        node.state.firewallState = (config & 1) ? NodeSettings::firewallOn : NodeSettings::firewallOff;
        sm.useFlowControl = (config & 2) != 0;
        // Log lines cost a fifth of a run; a quarter of the inputs write them.
        logSwitches().mask = (config & 0x0C) == 0x0C ? LogSwitches::networkBit | LogSwitches::errorsBit : 0;
        for (int32_t i = 0; i < peerCount; ++i) {
            IdList& seen = sessions[i]->peerSlot.seenPacketIds;
            if (seen.countActive() > 0) seen.clear();
            sessions[i]->queue.reset();
        }
    }

    Node node;
    std::unique_ptr<PeerSession> sessions[peerCount];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PeerNode* state = new PeerNode();
    if (size < 1 || size > 1 << 16) return 0;
    uint8_t config = data[0];
    state->resetState(config);

    fuzz::ClosingInput in(data + 1, size - 1);
    for (auto& session : state->sessions) session->packetStream.attach(&in);

    int32_t next = int32_t(config >> 4) % peerCount;
    // Bounded by the input: every packet consumes at least its 23-byte header.
    while (!in.eof()) {
        PeerSession& s = *state->sessions[next];
        next = (next + 1) % peerCount;
        uint32_t normalBefore = s.queue.normalQueued();
        try {
            if (!s.packetStream.receivePacket(s.packet)) continue;
            processPacket(s);
        } catch (const SockException&) {
            break;  // the input ended inside a packet
        } catch (const StreamException&) {
            // Malformed XML ends this connection in the packet loop; here the
            // next packet simply follows.
        }
        if (s.queue.normalQueued() > normalBefore) std::abort();  // broadcast back to its origin
        for (auto& peer : state->sessions)
            while (peer->sendQueuedPacket()) {
            }
    }
    if (state->node.channels.countChannels() != 2) std::abort();
    return 0;
}
