/*
 * Plays a scripted peer: reads move a position through one string and writes collect in another,
 * with no network handle behind them. Running out of script and crossing the write limit both
 * throw ConnectionClosedException, as if the peer had hung up.
 */
#include "support/MemorySocket.h"

#include <cstring>

#include "core/Exceptions.h"
#include "servent/Servent.h"

MemorySocket::MemorySocket(const HostAddr& remote, std::string script) : input(std::move(script))
{
    host = remote;
    local = HostAddr(0x7F000001u, 0);
}

int32_t MemorySocket::read(void* dest, int32_t n)
{
    if (!isOpen) throw SockException("Closed on read");
    // A short read delivers nothing: with 3 bytes left and 4 asked for, the 3 are skipped and the
    // call throws.
    if (input.size() - readPos < size_t(n)) {
        readPos = input.size();
        throw ConnectionClosedException("Closed on read");
    }
    std::memcpy(dest, input.data() + readPos, size_t(n));
    readPos += size_t(n);
    return n;
}

void MemorySocket::write(const void* src, int32_t n)
{
    if (!isOpen) throw SockException("Closed on write");
    // The write that would cross the limit is dropped whole, and the socket is closed from then
    // on.
    if (writeLimit != std::string::npos && output.size() + size_t(n) > writeLimit) {
        isOpen = false;
        throw ConnectionClosedException("Closed on write");
    }
    output.append(static_cast<const char*>(src), size_t(n));
    noteSent(src, n);
    if (afterWrite) afterWrite(*this);
}

void MemorySocket::open(const HostAddr&) { throw SockException("Not a network socket"); }
void MemorySocket::bind(const HostAddr&) { throw SockException("Not a network socket"); }
void MemorySocket::connect() { throw SockException("Not a network socket"); }

MemorySocket* giveSocket(Servent& servent, std::unique_ptr<MemorySocket> socket)
{
    MemorySocket* kept = socket.get();
    servent.setSocket(std::move(socket));
    return kept;
}
