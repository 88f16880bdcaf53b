#pragma once
// A node without its maintenance threads, for connection tests: fake services
// (or a subclass), a log recorder with every log kind switched on, and a node
// on them with its settings at their defaults. The test's own thread logs
// through the node's log switches, as the running program's threads do. Before it goes, every slot is
// stopped and its thread waited for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/HostAddr.h"
#include "node/Node.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "support/FakeServices.h"

class ServentTestBed {
public:
    explicit ServentTestBed(std::unique_ptr<FakeServices> fakeServices = nullptr);
    ~ServentTestBed();
    ServentTestBed(const ServentTestBed&) = delete;
    ServentTestBed& operator=(const ServentTestBed&) = delete;

    // Aborts every slot and waits (bounded) until no slot's thread runs.
    void stopAllSlots();

    bool logged(const std::string& text);
    bool loggedContaining(const std::string& part);
    // A line of that type made of the message and the origin of the request it
    // is about: " (client 192.0.2.1:5000)" or " (client 192.0.2.1:5000, GET /path)".
    bool loggedWithOrigin(const std::string& message, LogType type = LogType::Error);
    std::vector<std::string> logLines();

    FakeServices& fake() { return *services; }

    std::unique_ptr<FakeServices> services;
    RecordingAppHost recorder;
    std::unique_ptr<Node> node;
    NodeSettings& manager;
    NodeState& state;
    ServentTable& table;
    ChannelManager& channels;
    NodeContext& context;
    PeerConnections& peers;
};

// A FakeServices whose startThread marks the record active without running
// it, so a slot can be started and inspected without any network traffic.
class NoThreadServices : public FakeServices {
public:
    bool startThread(ThreadRecord* record) override;
    std::vector<ThreadRecord*> started;
};

// Polls until done() or the deadline; true when done() became true.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A socket object with no handle whose remote end reads as host, for slots
// that need an address but no connection.
std::unique_ptr<Socket> socketFor(const HostAddr& host);

// Blocking loopback client helpers on plain POSIX handles.
int connectLoopback(uint16_t port);  // -1 on failure
// Connects to 127.0.0.1:port from clientIp (another loopback address, so the
// default private filter on 127.0.0.1 does not cover the client); -1 on failure.
int connectLoopbackFrom(uint32_t clientIp, uint16_t port);
// A connection from and to the IPv6 loopback ::1; -1 on failure.
int connectLoopbackIPv6(uint16_t port);
// Whether this machine has the IPv6 loopback (some containers have none):
// the IPv6 tests skip where it is missing.
bool hasIPv6Loopback();
bool sendText(int fd, const std::string& text);
// Everything the peer sends until it closes (or resets), at most limit long.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Two consecutive free loopback ports, the first returned; 0 when none was found.
uint16_t freePortPair();

inline constexpr uint32_t loopbackIp = 0x7F000001u;
inline uint32_t ipOf(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }
