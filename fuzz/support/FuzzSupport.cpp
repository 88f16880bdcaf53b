#include "FuzzSupport.h"

#include <arpa/inet.h>

#include "core/Log.h"
#include "core/NameResolver.h"

// Numeric addresses only: a fuzz input must never make this process ask the
// system's resolver (and so the network) about a name. Defining both functions
// here keeps the platform resolver out of the fuzz executables.
bool resolveHost(const char* text, uint32_t* firstAddress)
{
    in_addr address{};
    if (!text || ::inet_pton(AF_INET, text, &address) != 1) return false;
    if (firstAddress) *firstAddress = ntohl(address.s_addr);
    return true;
}

uint32_t resolveIPv4(const char* text)
{
    uint32_t ip = 0;
    return text && resolveHost(text, &ip) ? ip : 0;
}

namespace fuzz {

Services::Services()
{
    random.seed(12345);
    setLogServices(this);
}

Services::~Services() { setLogServices(nullptr); }

Services& services()
{
    static Services instance;
    return instance;
}

AppHost& host()
{
    static AppHost instance;
    return instance;
}

}  // namespace fuzz
