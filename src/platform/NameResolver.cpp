/*
 * Turns host text into an IPv4 address in host byte order by way of the system resolver.
 * resolveHost reports success separately from the address, while resolveIPv4 wraps it, takes null
 * as a request for this machine's own name and folds failure into 0.
 */
#include "core/NameResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

bool resolveHost(const char* text, uint32_t* firstAddress)
{
    if (!text) return false;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &found) == 0) {
        bool ok = false;
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            // The result arrives in network order; after ntohl the first dotted number sits in the
            // top byte.
            if (firstAddress) *firstAddress = ntohl(in->sin_addr.s_addr);
            ok = true;
            break;
        }
        ::freeaddrinfo(found);
        if (ok) return true;
    }

    // A dotted address the resolver would not take: accept it when its reverse entry exists.
    in_addr dotted{};
    if (::inet_pton(AF_INET, text, &dotted) != 1) return false;
    sockaddr_in reverse{};
    reverse.sin_family = AF_INET;
    reverse.sin_addr = dotted;
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error instead of handing back the digits.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&reverse), sizeof reverse, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return false;
    if (firstAddress) *firstAddress = ntohl(dotted.s_addr);
    return true;
}

uint32_t resolveIPv4(const char* text)
{
    char ownName[256];
    if (!text) {
        if (::gethostname(ownName, sizeof ownName) != 0) return 0;
        // gethostname may leave a cut name without its terminator.
        ownName[sizeof ownName - 1] = 0;
        text = ownName;
    }
    uint32_t ip = 0;
    return resolveHost(text, &ip) ? ip : 0;
}
