#pragma once
// A node on fake services with peer sessions on some of its slots, each on a
// memory socket, for the packet loop and pipeline tests: packets are put on
// the wire by hand and what the node sends is read back as packets.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peer/NetPacket.h"
#include "peer/PeerSession.h"
#include "servent/Servent.h"
#include "support/MemorySocket.h"
#include "support/ServentTestBed.h"

// A packet with a fresh id of this version (the builders' stamp by default).
inline NetPacket peerPacket(FakeServices& fake, uint8_t function, const std::string& payload, uint8_t ttl, uint8_t hops,
                            uint32_t version = 0)
{
    NetPacket p;
    p.id.generate(fake);
    if (version) {
        for (int i = 0; i < 4; ++i) p.id.id[12 + i] = uint8_t(version >> (8 * i));
    }
    p.function = function;
    p.ttl = ttl;
    p.hops = hops;
    p.length = uint32_t(payload.size());
    std::memcpy(p.data, payload.data(), payload.size());
    return p;
}

// The packet as it travels.
inline std::string wireOf(const NetPacket& p)
{
    std::string out(reinterpret_cast<const char*>(p.id.id), UniqueId::size);
    out += char(p.function);
    out += char(p.ttl);
    out += char(p.hops);
    for (int i = 0; i < 4; ++i) out += char(p.length >> (8 * i));
    out.append(reinterpret_cast<const char*>(p.data), p.length);
    return out;
}

struct SentPacket {
    uint8_t function = 0, ttl = 0, hops = 0;
    UniqueId id;
    std::string payload;
};

// Every whole packet in what a session wrote, from offset on.
inline std::vector<SentPacket> packetsIn(const std::string& wire, size_t offset = 0)
{
    std::vector<SentPacket> out;
    while (offset + 23 <= wire.size()) {
        SentPacket p;
        std::memcpy(p.id.id, wire.data() + offset, 16);
        p.function = uint8_t(wire[offset + 16]);
        p.ttl = uint8_t(wire[offset + 17]);
        p.hops = uint8_t(wire[offset + 18]);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(uint8_t(wire[offset + 19 + size_t(i)])) << (8 * i);
        if (offset + 23 + length > wire.size()) break;
        p.payload = wire.substr(offset + 23, length);
        out.push_back(p);
        offset += 23 + length;
    }
    return out;
}

class PeerTestBed : public ServentTestBed {
public:
    using ServentTestBed::ServentTestBed;

    ~PeerTestBed()
    {
        // The sessions go before their slots are reset.
        sessions.clear();
    }

    struct Peer {
        Servent* slot = nullptr;
        MemorySocket* sock = nullptr;
        std::unique_ptr<PeerSession> session;  // large: kept off the stack
    };

    // A connected peer on that slot, as if its handshake had just ended.
    Peer& connectPeer(int32_t index, const HostAddr& remote, int32_t type = Servent::typeIn, const std::string& script = "")
    {
        Servent& slot = table.slot(index);
        slot.type = type;
        auto peer = std::make_unique<Peer>();
        peer->slot = &slot;
        peer->sock = giveSocket(slot, std::make_unique<MemorySocket>(remote, script));
        peer->session = std::make_unique<PeerSession>(peers.slots, slot);
        slot.status = Servent::statusConnected;
        slot.thread.active = true;
        sessions.push_back(std::move(peer));
        return *sessions.back();
    }

    // What a peer's session would send: drains its queues onto its socket.
    std::vector<SentPacket> drain(Peer& peer)
    {
        size_t from = peer.sock->output.size();
        peer.session->packetStream.attach(peer.sock);
        while (peer.session->sendQueuedPacket()) {
        }
        return packetsIn(peer.sock->output, from);
    }

    std::vector<std::unique_ptr<Peer>> sessions;
};
