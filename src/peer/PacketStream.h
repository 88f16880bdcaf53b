#pragma once
// Reads and writes whole peer packets on one servent's stream, counting them
// in the connection's own counts and in the node's statistics.

#include <atomic>
#include <cstdint>
#include <mutex>

class IdList;
class StatCounters;
class SystemServices;
class Stream;
struct NetPacket;

class PacketStream {
public:
    // sys counts the packets and makes the pings; originatedIds is the node's
    // list of the packet ids it created.
    PacketStream(SystemServices& sys, IdList& originatedIds);

    // Uses stream (not owned) from now on and zeros both counts.
    void attach(Stream* stream);

    // False for a packet announcing more than NetPacket::maxData payload bytes:
    // they are read and thrown away, and the packet is left with length 0.
    // Stream errors are passed on.
    bool receivePacket(NetPacket& packet);
    void transmitPacket(const NetPacket& packet);
    // Sends a new ping, remembered as one of ours so its pongs are recognised.
    void pingPeer(uint8_t ttl);

    uint32_t packetsRead() const { return readCount.load(std::memory_order_relaxed); }
    uint32_t packetsWritten() const { return writeCount.load(std::memory_order_relaxed); }

private:
    void discard(uint32_t n);

    SystemServices& sys;
    StatCounters& stats;
    IdList& originated;
    // Held for a whole packet, so one packet's bytes never interleave with another's.
    std::mutex lock;
    Stream* stream = nullptr;
    // Shown by other threads (the connections page).
    std::atomic<uint32_t> readCount{0};
    std::atomic<uint32_t> writeCount{0};
};
