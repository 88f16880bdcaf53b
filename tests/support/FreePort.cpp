#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

namespace {

// Ports for connect()'s local ends start here; ours stay below.
uint16_t outgoingRangeStart()
{
    unsigned low = 0, high = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 0;
        std::fclose(f);
    }
    return low > 0 && low <= 65535 ? uint16_t(low) : uint16_t(32768);
}

// Clear of the well-known ports and 7144, and below 20000, where the desktop
// scenarios' own port search begins: a port that script lets go of and then
// checks to be silent is never one a test here starts a node on.
constexpr uint16_t lowestPort = 10000;
constexpr uint16_t highestPort = 19999;

// Binds a socket to the port on every address without address reuse, so the
// bind fails while anyone else has the port; then allows reuse, so the node's
// own bind (with reuse) succeeds next to it. -1 when the port is taken.
int holdPort(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    int on = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Holdings {
public:
    uint16_t take(int count)
    {
        std::lock_guard<std::mutex> one(lock);
        const uint16_t top = std::min<uint16_t>(highestPort, uint16_t(outgoingRangeStart() - 1));
        if (top <= lowestPort + 2) return 0;
        std::uniform_int_distribution<int> pick(lowestPort, top - count);
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto first = uint16_t(pick(random));
            std::array<int, 2> fds{-1, -1};
            bool all = true;
            for (int i = 0; i < count && all; ++i) all = (fds[size_t(i)] = holdPort(uint16_t(first + i))) >= 0;
            if (!all) {
                for (int fd : fds)
                    if (fd >= 0) ::close(fd);
                continue;
            }
            for (int i = 0; i < count; ++i) keep(fds[size_t(i)]);
            return first;
        }
        return 0;
    }

private:
    void keep(int fd)
    {
        int& slot = held[next++ % held.size()];
        if (slot >= 0) ::close(slot);
        slot = fd;
    }

    std::mutex lock;
    std::mt19937 random{unsigned(::getpid()) ^
                        unsigned(std::chrono::steady_clock::now().time_since_epoch().count())};
    std::array<int, 64> held = [] {
        std::array<int, 64> none;
        none.fill(-1);
        return none;
    }();
    size_t next = 0;
};

Holdings& holdings()
{
    static Holdings* all = new Holdings;  // never destroyed: held to the process's end
    return *all;
}

}  // namespace

uint16_t freeLoopbackPort() { return holdings().take(1); }

uint16_t freeLoopbackPortPair() { return holdings().take(2); }

int listenOnHeldPort(uint16_t port, uint32_t ip)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(ip);
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
