#pragma once
// Telling a service manager (systemd, Type=notify) how the node is doing: the
// manager names a datagram socket in NOTIFY_SOCKET, and each state is one
// datagram of "KEY=value" lines. Without NOTIFY_SOCKET nothing is sent.
// Kept in a header because the executable is built from main.cpp alone.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

inline void notifyServiceManager(const char* state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !path[0] || !state) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path, length);
    // A name starting with "@" lives in the abstract namespace.
    if (address.sun_path[0] == '@') address.sun_path[0] = 0;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
    ::close(fd);
}
