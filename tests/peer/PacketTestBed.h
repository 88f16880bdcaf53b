#pragma once
// Shared pieces of the packet tests: fake services (new ids, the clock for
// id lists), the node's own counters and originated-id list, and a memory wire.

#include <cstring>
#include <memory>
#include <string>

#include "core/BufferStream.h"
#include "core/IdList.h"
#include "core/StatCounters.h"
#include "formats/XmlDocument.h"
#include "peer/NetPacket.h"
#include "peer/PacketStream.h"
#include "peer/PayloadReader.h"
#include "support/FakeServices.h"

// A packet with the given header and payload bytes, built without the builders.
inline NetPacket rawPacket(uint8_t function, const std::string& payload, uint8_t ttl = 5, uint8_t hops = 1)
{
    NetPacket p;
    p.function = function;
    p.ttl = ttl;
    p.hops = hops;
    p.length = uint32_t(payload.size());
    std::memcpy(p.data, payload.data(), payload.size());
    for (int i = 0; i < UniqueId::size; ++i) p.id.id[i] = uint8_t(0xA0 + i);
    return p;
}

inline std::string text(const TextView& view) { return std::string(view.data ? view.data : "", view.length); }

// Parses XML carried in a packet (not zero-terminated).
inline std::unique_ptr<XmlDocument> parseXml(const TextView& view)
{
    std::string bytes = text(view);
    BufferStream in(bytes.data(), int32_t(bytes.size()));
    auto doc = std::make_unique<XmlDocument>();
    doc->read(in);
    return doc;
}

class PacketTestBed {
public:
    // Sends packet through one packet stream into memory and reads it back with
    // another, as two connected nodes would; the receiver's result is returned.
    NetPacket throughWire(const NetPacket& packet)
    {
        BufferStream out(wire, sizeof wire);
        sender.attach(&out);
        sender.transmitPacket(packet);
        wireLength = out.pos;
        BufferStream in(wire, out.pos);
        receiver.attach(&in);
        NetPacket received;
        lastReceiveOk = receiver.receivePacket(received);
        return received;
    }

    FakeServices fake;
    StatCounters& counters = fake.stats();
    IdList originated{500};
    PacketStream sender{fake, originated};
    PacketStream receiver{fake, originated};
    uint8_t wire[NetPacketWire::headerSize + NetPacket::maxData + 16] = {};
    int32_t wireLength = 0;
    bool lastReceiveOk = false;
};
