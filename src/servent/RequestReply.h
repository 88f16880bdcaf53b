#pragma once
// What every role of an incoming request shares: refusals (an HTTPException
// whose status line the slot's thread writes back), the allow-bit check, and
// the address under which the client reaches this node.

#include <cstddef>
#include <cstdint>

#include "core/Exceptions.h"

class Servent;
class Stream;
struct HostAddr;

inline constexpr int32_t firstLineCapacity = 1024;  // at most 1022 bytes of the first line are read
inline constexpr const char* basicRealmLine = "WWW-Authenticate: Basic realm=\"Velmoray\"";

// The answer to a refusal: its status line, the realm line after a 401, and an
// empty line. A connection that is already gone is not an error here.
void writeRefusal(Stream& out, const HTTPException& refusal);
[[noreturn]] void refuseRequest(int32_t status);  // throws the HTTPException for 400, 401, 403, 404 or 503
// 401 unless the servent may use the service of that allow bit.
void requireAllowed(const Servent& servent, uint32_t allowBit);

// "http://a.b.c.d:port" under which the requesting client reaches this node:
// the listener's own address for a client on the LAN or over IPv6
// ("http://[2001:db8::1]:port"), else the node's own IP.
void localBaseURL(const Servent& servent, char* out, size_t outSize);
void formatBaseURL(const HostAddr& client, const HostAddr& local, const HostAddr& ownHost, char* out, size_t outSize);

// A received header line as the log may show it: the headers known to carry
// nothing secret whole, every other one (credentials, cookies, referring
// addresses, names of a client's own) by its name alone.
void headerLineForLog(const char* line, char* out, size_t outSize);
