/*
 * Accepts connections on one thread and gives each a worker thread that runs the owner's function.
 * The acceptor adds to workers and open, a worker takes its handle out of open, and
 * dropConnections walks it, all under one lock. Finished workers stay in the list until the
 * destructor joins them.
 */
#include "support/LoopbackTestServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackTestServer::LoopbackTestServer(std::function<void(int fd)> serveConnection)
    : serve(std::move(serveConnection))
{
    port = listenOnLoopback(listener);
    acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackTestServer::~LoopbackTestServer()
{
    stopped = true;
    // Once the acceptor is gone no connection can be added, so the drop below reaches all that are
    // still open.
    acceptor.join();
    ::close(listener);
    dropConnections();
    std::vector<std::thread> finishing;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Swapped out and joined without the lock, because a worker needs it to take its handle
        // out of open; joining under it would deadlock.
        finishing.swap(workers);
    }
    for (std::thread& t : finishing) t.join();
}

uint16_t LoopbackTestServer::listenOnLoopback(int& listener)
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel picks a free one
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void LoopbackTestServer::dropConnections()
{
    std::lock_guard<std::mutex> guard(lock);
    // shutdown wakes the connection's thread; that thread closes the handle.
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackTestServer::acceptLoop()
{
    while (!stopped) {
        pollfd p{listener, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopped even when nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock);
        open.insert(fd);
        workers.emplace_back([this, fd] {
            serve(fd);
            {
                std::lock_guard<std::mutex> guard(lock);
                // Taken out before the close: the kernel may hand the number out again at once,
                // and dropConnections would then shut down an unrelated connection.
                open.erase(fd);
            }
            ::close(fd);
        });
    }
}
