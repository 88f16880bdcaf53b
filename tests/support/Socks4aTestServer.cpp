/*
 * Serves each connection on a thread of the loopback server: it reads the request, tries the
 * target, answers, keeps a log line and then relays until an end closes. The client's handle is
 * closed by the loopback server once serve returns, while the target's is closed here. Lines are
 * shared between connection threads and the test, so they are added and copied under the lock.
 */
#include "support/Socks4aTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace {

// Applies to each byte awaited, not to the whole request.
constexpr int waitMs = 10000;

// Reading a byte at a time takes nothing beyond the request, so data the client sends right behind
// it is still in the socket for relay.
bool readByte(int fd, uint8_t& b)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    return ::recv(fd, &b, 1, 0) == 1;
}

bool readExactly(int fd, uint8_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!readByte(fd, out[i])) return false;
    return true;
}

// A NUL-terminated field of at most limit bytes.
bool readField(int fd, std::string& out, size_t limit)
{
    for (uint8_t b = 0; readByte(fd, b);) {
        if (b == 0) return true;
        // Checked after the NUL test, so with a limit of 255 a field of 255 bytes and its NUL
        // passes, and a 256th byte fails.
        if (out.size() == limit) return false;
        out += char(b);
    }
    return false;
}

bool sendAll(int fd, const void* data, size_t n)
{
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += sent;
        n -= size_t(sent);
    }
    return true;
}

int connectTo(uint32_t ip, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Copies both ways until one side closes or the server stops.
void relay(int a, int b, const std::atomic<bool>& stopping)
{
    std::array<char, 4096> buffer;
    while (!stopping) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 100 ms limit is there so that stopping is noticed on a quiet connection; on a
        // timeout neither revents is set and the loop goes round.
        int ready = ::poll(p, 2, 100);
        if (ready < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also lead to the recv, whose result of zero or less ends the
            // relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::recv(p[i].fd, buffer.data(), buffer.size(), 0);
            if (got <= 0 || !sendAll(p[1 - i].fd, buffer.data(), size_t(got))) return;
        }
    }
}

}  // namespace

Socks4aTestServer::Socks4aTestServer() { port = server.port; }

// The server is the last member and so goes first, joining the threads that still use lines and
// the lock.
Socks4aTestServer::~Socks4aTestServer() = default;

std::vector<std::string> Socks4aTestServer::log()
{
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

void Socks4aTestServer::note(std::string line)
{
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::move(line));
}

void Socks4aTestServer::serve(int fd)
{
    // Version, command, port, address; then the user ID and, for 0.0.0.x, the name.
    std::array<uint8_t, 8> head{};
    std::string user, name;
    bool read = readExactly(fd, head.data(), head.size()) && readField(fd, user, 255);
    uint32_t ip = uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 | head[7];
    bool named = (ip >> 8) == 0 && ip != 0;
    if (read && named) read = readField(fd, name, 255);
    // High byte first: 0x1F and 0x40 give 31 * 256 + 64 = 8000.
    uint16_t targetPort = uint16_t(head[2] << 8 | head[3]);

    int target = -1;
    std::string line;
    // Tested after the request has been read, so the client has sent it all before the hang-up.
    if (closeMidHandshake) {
        line = "CLOSED";
    } else if (read && head[0] == 4 && head[1] == 1) {
        uint32_t address = ip;
        if (named) {
            in_addr parsed{};
            // Each outcome is in host order, as connectTo expects. A name that is neither
            // localhost nor dotted gives 0, which skips the connect and ends as a REJECT.
            address = name == "localhost" ? INADDR_LOOPBACK
                      : ::inet_pton(AF_INET, name.c_str(), &parsed) == 1 ? ntohl(parsed.s_addr)
                                                                        : 0;
        }
        char dotted[INET_ADDRSTRLEN] = "?";
        in_addr shown{htonl(ip)};
        ::inet_ntop(AF_INET, &shown, dotted, sizeof dotted);
        std::string where = (named ? name : std::string(dotted)) + ":" + std::to_string(targetPort);
        if (address != 0) target = connectTo(address, targetPort);
        line = (target >= 0 ? "CONNECT " : "REJECT ") + where + (named ? " (name)" : " (address)");
        // In SOCKS4 the reply's version byte is 0, 90 means granted and 91 rejected.
        uint8_t reply[8] = {0, uint8_t(target >= 0 ? 90 : 91), head[2], head[3], 0, 0, 0, 0};
        sendAll(fd, reply, sizeof reply);
    } else {
        line = "BAD REQUEST";
    }
    // Kept before the relay starts, so log() can show the request while its connection is still
    // open.
    note(line);
    if (target >= 0) {
        relay(fd, target, server.stopping());
        ::close(target);
    }
}
