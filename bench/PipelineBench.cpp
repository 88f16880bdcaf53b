// The packet pipeline on one thread: a node with four connected peers on
// sockets that drop what is sent, fed pings, pongs, text and XML queries and
// hits of 1 to 16 channels as they arrive from the peers. Prints packets per
// second for each kind and for a mix of them, and the allocations each kind
// makes, beside the allocations of parsing its XML texts alone (the only
// variable-size part of a packet).
//
// Usage: bench_pipeline [SECONDS_PER_FIGURE [KIND]]   (default 1 s; KIND: only
// the kinds whose name begins with it, for profiling one)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "channel/Channel.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelNetwork.h"
#include "core/AppHost.h"
#include "core/Exceptions.h"
#include "core/Socket.h"
#include "core/SystemServices.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"
#include "node/Node.h"
#include "peer/ChannelHitPacket.h"
#include "peer/NetPacket.h"
#include "peer/PacketPipeline.h"
#include "peer/PeerSession.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

// Every allocation of the process is counted.
namespace {
std::atomic<uint64_t> allocations{0};
// Out of line, so the compiler does not pair an inlined free with a new.
__attribute__((noinline)) void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

using Clock = std::chrono::steady_clock;

// A clock that stands at one second unless told; no thread ever starts.
class BenchServices : public SystemServices {
public:
    BenchServices() { random.seed(4711); }
    std::unique_ptr<Socket> createSocket() override { return nullptr; }
    bool startThread(ThreadRecord*) override { return false; }
    void sleep(int32_t ms) override { nowMs += uint64_t(ms > 0 ? ms : 0); }
    void waitForSignal(std::condition_variable&, std::unique_lock<std::mutex>&, int32_t ms) override { sleep(ms); }
    uint32_t getTime() override { return uint32_t(nowMs / 1000); }
    uint32_t nextRandom() override { return random.next(); }
    void openLink(const char*) override {}
    void requestExit() override {}
    bool hasWindow() override { return false; }
    void openLocalPage(const char*, int32_t) override {}
    void openFile(const char*) override {}

    uint64_t nowMs = 1000000000ull;
    MwcRandom random;
};

// A connected peer's socket that takes everything and sends nothing.
class SinkSocket : public Socket {
public:
    explicit SinkSocket(const HostAddr& remote) { host = remote; }
    int32_t read(void*, int32_t) override { throw SockException("Nothing to read"); }
    void write(const void*, int32_t n) override { written += uint64_t(n); }
    void open(const HostAddr&) override {}
    void bind(const HostAddr&) override {}
    void connect() override {}
    bool active() override { return true; }
    std::unique_ptr<Socket> accept() override { return nullptr; }
    int32_t bytesAvailable() override { return 0; }
    HostAddr localAddress() override { return HostAddr(); }
    uint64_t written = 0;
};

uint32_t ipOf(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

std::string hexId(uint32_t n)
{
    char text[33];
    std::snprintf(text, sizeof text, "%08X0123456789ABCDEF%08X", n * 2654435761u, n);
    return text;
}

// What arrives, and from which peer; seenBy names the peer whose seen list
// must hold the packet's id first (the path a pong or an answering hit goes back
// along), or -1.
struct Arrival {
    Arrival(std::string kindName, const NetPacket& p) : name(std::move(kindName)) { packet.copyFrom(p); }
    std::string name;
    NetPacket packet;
    int32_t from = 0;
    int32_t seenBy = -1;
    bool ownId = false;  // the id is one this node originated (a pong to its own ping)
    std::vector<std::string> xmlTexts;  // what the pipeline parses of it
    bool answered = false;               // a query that finds one of this node's channels: a hit is built
};

constexpr int32_t peerCount = 4;

class Bench {
public:
    Bench() : node(services, host)
    {
        NodeSettings& sm = node.settings;
        node.state.ownIP = ipOf(192, 0, 2, 1);
        sm.serverPort = 7144;
        node.state.firewallState = NodeSettings::firewallOff;
        for (int32_t i = 0; i < peerCount; ++i) {
            Servent& slot = node.servents.slot(i);
            slot.type = Servent::typeIn;
            auto sock = std::make_unique<SinkSocket>(HostAddr(ipOf(198, 51, 100, i + 1), 7144));
            socks[i] = sock.get();
            slot.setSocket(std::move(sock));
            sessions[i] = std::make_unique<PeerSession>(node.peerConnections().slots, slot);
            sessions[i]->packetStream.attach(socks[i]);
            slot.status = Servent::statusConnected;
            slot.thread.active = true;
        }
        // Three channels of this node that queries may find.
        const char* names[] = {"Jazz Lounge", "Morning Talk", "Deep House"};
        for (int i = 0; i < 3; ++i) {
            ChannelInfo info;
            info.name.set(names[i], StringKind::Plain);
            info.genre.set(i == 0 ? "jazz" : "misc", StringKind::Plain);
            info.id.fromText(hexId(900 + uint32_t(i)).c_str());
            info.bitrate = 128;
            info.contentType = ContentType::MP3;
            Channel* ch = node.channels.newChannel(info);
            ch->setStatus(ChannelStatus::BROADCAST);
            ownChannels[i] = ch->info.id;
            ownChannelPtrs[i] = ch;
        }
    }

    ~Bench()
    {
        for (auto& s : sessions) s.reset();
        for (int32_t i = 0; i < peerCount; ++i) node.servents.slot(i).reset(true);
    }

    NetPacket packet(uint8_t function, const void* payload, uint32_t length, uint8_t ttl, uint8_t hops)
    {
        NetPacket p;
        p.id.generate(services);
        p.function = function;
        p.ttl = ttl;
        p.hops = hops;
        p.length = length;
        std::memcpy(p.data, payload, length);
        return p;
    }

    Arrival ping()
    {
        Arrival a("ping", packet(NetPacket::functionPing, "", 0, 7, 1));
        a.from = 0;
        return a;
    }
    // A pong for a ping that peer 1 brought, on its way back there.
    Arrival routedPong()
    {
        NetPacket pingPacket = packet(NetPacket::functionPing, "", 0, 3, 2);
        Arrival a("pong routed", pingPacket);
        a.packet.makePong(HostAddr(ipOf(203, 0, 113, 7), 7144), true, pingPacket, 2, 1000);
        a.packet.hops = 1;
        a.from = 0;
        a.seenBy = 1;
        return a;
    }
    // A pong to one of this node's own pings: a host for the host cache.
    Arrival ownPong()
    {
        NetPacket pingPacket = packet(NetPacket::functionPing, "", 0, 2, 1);
        Arrival a("pong to own ping", pingPacket);
        a.packet.makePong(HostAddr(ipOf(203, 0, 113, 8), 7144), true, pingPacket, 1, 0);
        a.packet.hops = 1;
        a.from = 2;
        a.ownId = true;
        return a;
    }
    Arrival textQuery(const char* text, const char* name)
    {
        std::string payload(2, '\0');
        payload += text;
        payload += '\0';
        Arrival a(name, packet(NetPacket::functionQuery, payload.data(), uint32_t(payload.size()), 6, 1));
        a.from = 1;
        a.answered = std::strcmp(text, "rock") != 0;
        return a;
    }
    Arrival xmlQuery(bool found)
    {
        ChannelInfo wanted;
        wanted.id = found ? ownChannels[0] : UniqueId();
        if (!found) wanted.name.set("Nowhere FM", StringKind::Plain);
        wanted.genre.set(found ? "jazz" : "polka", StringKind::Plain);
        std::unique_ptr<XmlNode> element = wanted.makeQueryElement();
        NetPacket q;
        q.makeQuery(services, nullptr, element.get(), 6);
        q.hops = 1;
        Arrival a(found ? "XML query found" : "XML query", q);
        a.from = 1;
        a.answered = found;
        const uint8_t* xml = q.data + 3;
        a.xmlTexts.emplace_back(reinterpret_cast<const char*>(xml), q.length - 3);
        return a;
    }
    // An announcement of `channels` channels from one remote host, or its answer
    // to a query that peer 3 brought.
    Arrival hit(int32_t channels, bool answer, uint32_t hostNumber)
    {
        std::unique_ptr<XmlNode> elements[16];
        HitChannel records[16];
        NetPacket query = packet(NetPacket::functionQuery, "\0\0x", 4, 5, 2);
        std::unique_ptr<XmlNode> servent = NetPacket::makeServentElement(300);
        NetPacket h;
        // The fullest channel element that still fits with the others.
        for (int level = 0; level < 3; ++level) {
            for (int32_t i = 0; i < channels; ++i) {
                std::string id = hexId(hostNumber * 16 + uint32_t(i));
                if (level == 0)
                    elements[i] = std::make_unique<XmlNode>(
                        "channel name=\"Remote %u-%d\" id=\"%s\" bitrate=\"128\" type=\"MP3\" genre=\"Various\" "
                        "url=\"http://example.org/\" desc=\"A channel\" uptime=\"3600\" comment=\"\" skips=\"0\" "
                        "age=\"10\" bcflags=\"0\"", hostNumber, int(i), id.c_str());
                else if (level == 1)
                    elements[i] = std::make_unique<XmlNode>("channel name=\"R%u-%d\" id=\"%s\" bitrate=\"128\" uptime=\"60\"",
                                                            hostNumber, int(i), id.c_str());
                else
                    elements[i] = std::make_unique<XmlNode>("channel id=\"%s\"", id.c_str());
                if (level == 0) elements[i]->addChild(std::make_unique<XmlNode>("track title=\"Song\" artist=\"Band\""));
                records[i] = {i + 1, 128, 5, elements[i].get()};
            }
            if (h.makeHit(services, HostAddr(ipOf(203, 0, 113, int(hostNumber % 200) + 1), 7144), records, channels,
                          answer ? &query : nullptr, {false, false, true}, 6, *servent, elsewhere))
                break;
        }
        h.hops = 1;
        Arrival a("hit " + std::to_string(channels) + " ch" + (answer ? " routed" : ""), h);
        a.from = 2;
        if (answer) a.seenBy = 3;
        collectHitXml(a);
        return a;
    }

    // The XML texts a hit carries: each record's and the servent document.
    static void collectHitXml(Arrival& a)
    {
        const NetPacket& p = a.packet;
        const uint8_t* d = p.data;
        uint32_t at = 11;
        int8_t records = int8_t(d[0]);
        for (int r = 0; r < records; ++r) {
            at += 8;
            while (d[at]) ++at;  // name
            ++at;
            uint32_t start = at;
            while (d[at]) ++at;
            a.xmlTexts.emplace_back(reinterpret_cast<const char*>(d + start), at - start);
            ++at;
        }
        at += 7;
        uint32_t privateLength = d[at++];
        if (privateLength) a.xmlTexts.emplace_back(reinterpret_cast<const char*>(d + at), privateLength - 1);
    }

    // Readies the arrival in its peer's receive buffer with a fresh id.
    void prepare(Arrival& a, uint64_t serial)
    {
        PeerSession& s = *sessions[a.from];
        s.packet.copyFrom(a.packet);
        if (a.seenBy < 0 && a.packet.function != NetPacket::functionPong) {
            std::memcpy(s.packet.id.id, &serial, sizeof serial);
        } else {
            // Pongs and answering hits keep the id of what they answer: a fresh
            // one, remembered where the answer must go.
            UniqueId answered;
            answered.generate(services);
            std::memcpy(answered.id, &serial, sizeof serial);
            if (a.packet.function == NetPacket::functionPong) {
                s.packet.id = answered;
            } else {
                // The servent ID ends the hit.
                std::memcpy(s.packet.data + s.packet.length - UniqueId::size, answered.id, UniqueId::size);
                std::memcpy(s.packet.id.id, &serial, sizeof serial);
                s.packet.id.id[8] ^= 0x55;
            }
            if (a.seenBy >= 0) sessions[a.seenBy]->peerSlot.seenPacketIds.add(answered, services.getTime());
            if (a.ownId) node.state.originatedIds.add(answered, services.getTime());
        }
    }

    void drainAll()
    {
        for (auto& s : sessions)
            while (s->sendQueuedPacket()) {
            }
    }

    struct Figure {
        uint64_t packets = 0;
        double seconds = 0;
        uint64_t allocations = 0;
        uint64_t drainAllocations = 0;
        uint64_t results[9] = {};
    };

    // Runs the arrivals in the order given until the time is up; timed in
    // batches of 16 between which the queues are emptied (untimed).
    Figure run(std::vector<Arrival*>& order, double seconds)
    {
        Figure f;
        auto start = Clock::now();
        size_t at = 0;
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            for (int b = 0; b < 16; ++b) {
                Arrival& a = *order[at++ % order.size()];
                ++serial;
                prepare(a, serial);
                auto t0 = Clock::now();
                uint64_t a0 = allocations.load(std::memory_order_relaxed);
                PacketResult r = processPacket(*sessions[a.from]);
                uint64_t a1 = allocations.load(std::memory_order_relaxed);
                auto t1 = Clock::now();
                f.seconds += std::chrono::duration<double>(t1 - t0).count();
                f.allocations += a1 - a0;
                f.results[int(r)]++;
                ++f.packets;
            }
            uint64_t d0 = allocations.load(std::memory_order_relaxed);
            drainAll();
            f.drainAllocations += allocations.load(std::memory_order_relaxed) - d0;
            // A second passes every 20000 packets, so stamps in the seen lists age.
            if (serial % 20000 < 16) services.nowMs += 1000;
        }
        return f;
    }

    BenchServices services;
    AppHost host;
    Node node;
    SinkSocket* socks[peerCount] = {};
    std::unique_ptr<PeerSession> sessions[peerCount];
    UniqueId ownChannels[3];
    Channel* ownChannelPtrs[3] = {};
    IdList elsewhere{500};
    uint64_t serial = 1;
};

// What the XML parts of the arrival allocate alone: parsing its texts as the
// pipeline does and, for a query that finds a channel, building the hit's
// channel elements.
uint64_t xmlAllocations(Bench& bench, const Arrival& a)
{
    uint64_t before = allocations.load(std::memory_order_relaxed);
    for (const std::string& t : a.xmlTexts) {
        if (t.rfind("<?xml", 0) != 0) continue;
        XmlDocument doc;
        doc.readText(t.data(), t.size());
        if (const XmlNode* element = doc.findElement("channel")) {
            ChannelInfo info;
            info.readFromElement(*element);
        }
    }
    if (a.answered) {
        NetPacket hit;
        makeChannelHit(bench.node.context(), hit, bench.ownChannelPtrs, 1, &a.packet,
                       bench.node.channels.ownAnnouncement(a.packet.hops + 1));
    }
    return allocations.load(std::memory_order_relaxed) - before;
}

const char* resultNames[] = {"process", "dead", "discard", "accepted", "broadcast", "route", "duplicate", "badversion", "drop"};

void printFigure(const char* name, const Bench::Figure& f, double xmlAllocs)
{
    double rate = f.seconds > 0 ? double(f.packets) / f.seconds : 0;
    std::printf("%-22s %10.0f packets/s  %7.3f us/packet  %8.2f allocs/packet  xml-only %6.2f  send %4.2f  ", name, rate,
                f.seconds * 1e6 / double(f.packets ? f.packets : 1), double(f.allocations) / double(f.packets ? f.packets : 1),
                xmlAllocs, double(f.drainAllocations) / double(f.packets ? f.packets : 1));
    for (int i = 0; i < 9; ++i)
        if (f.results[i]) std::printf(" %s=%llu", resultNames[i], (unsigned long long)f.results[i]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (seconds <= 0) seconds = 1.0;
    auto bench = std::make_unique<Bench>();

    std::vector<Arrival> kinds;
    kinds.push_back(bench->ping());
    kinds.push_back(bench->routedPong());
    kinds.push_back(bench->ownPong());
    kinds.push_back(bench->textQuery("rock", "text query"));
    kinds.push_back(bench->textQuery(hexId(900).c_str(), "text query found"));
    kinds.push_back(bench->xmlQuery(false));
    kinds.push_back(bench->xmlQuery(true));
    for (int32_t c : {1, 2, 4, 8, 16}) kinds.push_back(bench->hit(c, false, uint32_t(c)));
    kinds.push_back(bench->hit(3, true, 40));
    kinds.reserve(kinds.size());

    std::printf("packet pipeline, one thread, %d peers, %.1f s per figure (allocations counted inside processPacket)\n",
                int(peerCount), seconds);
    const char* only = argc > 2 ? argv[2] : nullptr;
    for (Arrival& a : kinds) {
        if (only && a.name.rfind(only, 0) != 0) continue;
        std::vector<Arrival*> order{&a};
        Bench::Figure f = bench->run(order, seconds);
        printFigure(a.name.c_str(), f, double(xmlAllocations(*bench, a)));
    }

    // The mix: per 100 packets, 20 pings, 25 pongs (20 routed, 5 to own pings),
    // 20 text queries (2 found), 10 XML queries (1 found) and 25 hits (1 to 16
    // channels, mostly few, 5 of them routed answers).
    const struct {
        int kind;
        int share;
    } mix[] = {{0, 20}, {1, 20}, {2, 5}, {3, 18}, {4, 2}, {5, 9}, {6, 1},
               {7, 8}, {8, 5}, {9, 4}, {10, 2}, {11, 1}, {12, 5}};
    if (only && std::strcmp(only, "mix") != 0) return 0;
    std::vector<Arrival*> order;
    for (int round = 0; round < 97; ++round)
        for (const auto& m : mix)
            for (int i = 0; i < m.share; ++i) order.push_back(&kinds[size_t(m.kind)]);
    // Interleaved rather than in runs of one kind: a fixed shuffle.
    MwcRandom shuffle;
    shuffle.seed(99);
    for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[shuffle.next() % (i + 1)]);
    double mixXml = 0;
    for (Arrival* a : order) mixXml += double(xmlAllocations(*bench, *a)) / double(order.size());
    Bench::Figure f = bench->run(order, seconds * 3);
    printFigure("mix", f, mixXml);
    return 0;
}
