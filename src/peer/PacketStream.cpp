/*
 * Moves whole packets between a servent's stream and NetPacket, as a fixed header followed by the
 * payload. One mutex covers attaching, receiving and sending, so a send waits while a receive is
 * in progress on the same object. A stream must be attached before packets are moved. Both
 * directions update the connection's own counts and the node's statistics as they go.
 */
#include "peer/PacketStream.h"

#include "core/SystemServices.h"

#include <cstring>

#include "core/IdList.h"
#include "core/Log.h"
#include "core/StatCounters.h"
#include "core/Stream.h"
#include "peer/NetPacket.h"
#include "core/ByteOrder.h"

namespace {

// Functions not listed here fall into the "other" counter, so unknown packets still show in the
// statistics.
int inCounter(uint8_t function)
{
    switch (function) {
    case NetPacket::functionPing: return StatCounters::pingIn;
    case NetPacket::functionPong: return StatCounters::pongIn;
    case NetPacket::functionPush: return StatCounters::pushIn;
    case NetPacket::functionQuery: return StatCounters::queryIn;
    case NetPacket::functionHit: return StatCounters::hitIn;
    default: return StatCounters::otherIn;
    }
}

int outCounter(uint8_t function)
{
    switch (function) {
    case NetPacket::functionPing: return StatCounters::pingOut;
    case NetPacket::functionPong: return StatCounters::pongOut;
    case NetPacket::functionPush: return StatCounters::pushOut;
    case NetPacket::functionQuery: return StatCounters::queryOut;
    case NetPacket::functionHit: return StatCounters::hitOut;
    default: return StatCounters::otherOut;
    }
}

}  // namespace

// Taking the lock keeps the stream from being swapped in the middle of a packet.
void PacketStream::attach(Stream* s)
{
    std::lock_guard<std::mutex> guard(lock);
    stream = s;
    readCount.store(0, std::memory_order_relaxed);
    writeCount.store(0, std::memory_order_relaxed);
}

bool PacketStream::receivePacket(NetPacket& packet)
{
    using namespace NetPacketWire;
    std::lock_guard<std::mutex> guard(lock);
    // Counted before the read, so a packet whose read throws is included.
    readCount.fetch_add(1, std::memory_order_relaxed);
    stats.add(StatCounters::packetsIn);

    uint8_t header[headerSize];
    stream->read(header, headerSize);
    std::memcpy(packet.id.id, header + idOffset, UniqueId::size);
    packet.id.storedAt = 0;
    packet.function = header[functionOffset];
    packet.ttl = header[ttlOffset];
    packet.hops = header[hopsOffset];
    uint32_t length = getLE32(header + lengthOffset);

    // The hop counters are consecutive: hops 3 lands on hops1 + 2. The value is the one received,
    // before the pipeline raises it.
    if (packet.hops >= 1 && packet.hops <= 10) stats.add(StatCounters::hops1 - 1 + packet.hops);
    stats.add(StatCounters::packetBytesIn, length + headerSize);
    stats.add(inCounter(packet.function));

    // Stays 0 until the payload is in, so neither an oversized packet nor a read that throws
    // leaves a length without its data.
    packet.length = 0;
    if (length > NetPacket::maxData) {
        // The payload must still be consumed, or its bytes would be taken for the next header.
        discard(length);
        return false;
    }
    if (length) stream->read(packet.data, int32_t(length));
    packet.length = length;
    return true;
}

// Reads the announced bytes in pieces rather than one at a time: the same bytes
// leave the stream either way. A stream that runs dry ends the discarding.
void PacketStream::discard(uint32_t n)
{
    uint8_t scratch[512];
    while (n > 0) {
        int32_t piece = int32_t(n < sizeof scratch ? n : sizeof scratch);
        if (stream->read(scratch, piece) < piece) return;
        n -= uint32_t(piece);
    }
}

void PacketStream::transmitPacket(const NetPacket& packet)
{
    using namespace NetPacketWire;
    std::lock_guard<std::mutex> guard(lock);
    writeCount.fetch_add(1, std::memory_order_relaxed);
    stats.add(StatCounters::packetsOut);
    stats.add(outCounter(packet.function));

    // Header and payload in one write, so a packet leaves in one piece.
    uint32_t length = packet.length > NetPacket::maxData ? NetPacket::maxData : packet.length;
    // Sized for the largest payload; length was capped to maxData above, so the copy cannot
    // overrun it.
    uint8_t wire[headerSize + NetPacket::maxData];
    std::memcpy(wire + idOffset, packet.id.id, UniqueId::size);
    wire[functionOffset] = packet.function;
    wire[ttlOffset] = packet.ttl;
    wire[hopsOffset] = packet.hops;
    putLE32(wire + lengthOffset, length);
    std::memcpy(wire + headerSize, packet.data, length);
    stream->write(wire, int32_t(headerSize + length));

    // Reached only if the write did not throw, whereas the packet counts above include failed
    // sends.
    stats.add(StatCounters::packetBytesOut, length + headerSize);
}

// Keeps references, so the services and the ID list must outlive this object.
PacketStream::PacketStream(SystemServices& services, IdList& originatedIds)
    : sys(services), stats(services.stats()), originated(originatedIds)
{
}

void PacketStream::pingPeer(uint8_t ttl)
{
    NetPacket ping;
    ping.makePing(sys, ttl);
    // Remembered before sending, so a quick pong already finds the ID. The lock must not be held
    // here, because transmitPacket takes it and std::mutex is not recursive.
    originated.add(ping.id, sys.getTime());
    transmitPacket(ping);
    logNetworkMessage("ping out %02x%02x%02x%02x", ping.id.id[0], ping.id.id[1], ping.id.id[2], ping.id.id[3]);
}
