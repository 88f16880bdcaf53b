/*
 * Builds a node on fake services, with a recorder taking the log lines, and stops the node's slots
 * before the node itself goes. Construction follows the order of the members: services, recorder,
 * the node that is given both, then references into that node. Stopping polls the slot table
 * through waitUntil(), since the slots' threads end in their own time. The free functions are
 * plain socket helpers for a test that plays the client.
 */
#include "support/ServentTestBed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/Log.h"
#include "core/ThreadRecord.h"
#include "net/TcpSocket.h"
#include "support/FreePort.h"

ServentTestBed::ServentTestBed(std::unique_ptr<FakeServices> fakeServices)
    : services(fakeServices ? std::move(fakeServices) : std::make_unique<FakeServices>()),
      node(std::make_unique<Node>(*services, recorder)),
      manager(node->settings),
      state(node->state),
      table(node->servents),
      channels(node->channels),
      context(node->context()),
      peers(node->peerConnections())
{
    // The gate lives inside the node's settings, so this process-wide pointer must not outlast the
    // node.
    setProcessLogGate(&manager.logGate);
    logSwitches().mask = LogSwitches::debugBit | LogSwitches::errorsBit | LogSwitches::networkBit | LogSwitches::channelBit;
    logSwitches().pauseLog = false;
}

ServentTestBed::~ServentTestBed()
{
    stopAllSlots();
    // Cleared after the slots are stopped, while their threads may still log, and before the node
    // that owns the gate is destroyed.
    setProcessLogGate(nullptr);
    node.reset();
    logSwitches().mask = 0;
}

void ServentTestBed::stopAllSlots()
{
    // A routine holds its record's lock until it has reset its slot; one that
    // has been started and has not yet taken the lock shows in the record's
    // started/entered counts. A listener may hand a connection to a slot
    // already looked at, so the table is gone over until one pass finds it idle.
    waitUntil([&] {
        bool idle = true;
        for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) {
            Servent& s = table.slot(i);
            if (s.thread.active) {
                // Abort only asks the thread to end, so the slot counts as busy in this pass and a
                // later one must find it inactive.
                s.abort();
                idle = false;
            }
            // Checked even for an inactive slot: the flag alone does not show that the thread has
            // left its routine.
            if (!s.thread.allLeft()) idle = false;
        }
        return idle;
    });
    // Slots started without a thread of their own are freed here.
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) table.slot(i).reset(true);
}

bool ServentTestBed::logged(const std::string& text) { return recorder.has(text); }

bool ServentTestBed::loggedContaining(const std::string& part)
{
    for (const auto& line : recorder.lines())
        if (line.second.find(part) != std::string::npos) return true;
    return false;
}

bool ServentTestBed::loggedWithOrigin(const std::string& message, LogType type)
{
    static const std::regex origin(" \\(client [0-9.]+:[0-9]+(, .+)?\\)");
    for (const auto& line : recorder.lines())
        if (line.first == type && line.second.rfind(message, 0) == 0 &&
            std::regex_match(line.second.substr(message.size()), origin))
            return true;
    return false;
}

std::vector<std::string> ServentTestBed::logLines()
{
    std::vector<std::string> out;
    for (const auto& line : recorder.lines()) out.push_back(line.second);
    return out;
}

bool NoThreadServices::startThread(ThreadRecord* record)
{
    // Set as a real start would set it, but nothing here clears it again, as no thread runs.
    record->active = true;
    started.push_back(record);
    return true;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so even a limit of zero gives it one try.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::unique_ptr<Socket> socketFor(const HostAddr& host)
{
    auto socket = std::make_unique<TcpSocket>();
    socket->host = host;
    return socket;
}

int connectLoopback(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectLoopbackIPv6(uint16_t port)
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool hasIPv6Loopback()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the system picks a free one and a port already in use cannot make
    // the address look missing.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

int connectLoopbackFrom(uint32_t clientIp, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(clientIp);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first fixes the source address; otherwise the system would choose it during connect.
    // The source port stays 0 and is picked by the system.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds limit)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out anew each round, so a peer that trickles bytes cannot stretch the limit: 9400
        // ms into 10000, poll waits at most 600.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;  // closed, or reset after the answer
        out.append(buf, size_t(n));
    }
    // Also reached on timeout, with whatever had arrived; the caller cannot tell that from a
    // close.
    return out;
}

uint16_t freePortPair() { return freeLoopbackPortPair(); }
