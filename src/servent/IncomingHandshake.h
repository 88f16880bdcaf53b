#pragma once
// What an accepted connection is: its first line decides between the admin web
// interface, players and relaying nodes, title updates, push replies, peer
// servents and broadcasting encoders. Each role is checked against the
// listener's allow bits and the address filters before it runs; a refusal is an
// HTTPException whose status line the incoming thread writes back.

#include <cstddef>
#include <cstdint>

#include "core/Exceptions.h"

class HttpStream;
class Servent;
class Stream;
struct HostAddr;

inline constexpr int32_t firstLineCapacity = 1024;  // at most 1022 bytes of the first line are read
inline constexpr const char* basicRealmLine = "WWW-Authenticate: Basic realm=\"Velmoray\"";

// Run by the incoming thread: reads the first line, classifies it and runs the
// connection's role to its end. Throws HTTPException to refuse.
void classifyIncoming(Servent& servent);
// request's current line is the first line; isHTTP when it carried "HTTP/1.".
void dispatchFirstLine(Servent& servent, HttpStream& request, bool isHTTP);

// The answer to a refusal: its status line, the realm line after a 401, and an
// empty line. A connection that is already gone is not an error here.
void writeRefusal(Stream& out, const HTTPException& refusal);
[[noreturn]] void refuseRequest(int32_t status);  // throws the HTTPException for 400, 401, 403, 404 or 503
// 401 unless the servent may use the service of that allow bit.
void requireAllowed(const Servent& servent, uint32_t allowBit);

// "http://a.b.c.d:port" under which the requesting client reaches this node:
// the listener's own address for a client on the LAN, else the node's own IP.
void localBaseURL(const Servent& servent, char* out, size_t outSize);
void formatBaseURL(const HostAddr& client, uint32_t localIp, const HostAddr& ownHost, char* out, size_t outSize);

// The first line as the log may show it: no query arguments (they can carry
// passwords), the password line as an empty text, a "SOURCE" line with its
// password as the word and its mount only.
void firstLineForLog(const char* line, const char* password, char* out, size_t outSize);
// A received header line as the log may show it: credentials by their name alone.
void headerLineForLog(const char* line, char* out, size_t outSize);

// The password and mount of an encoder's "SOURCE" line.
struct SourceLine {
    static constexpr size_t capacity = 64;
    bool iceStyle = false;  // "SOURCE /mount ICE/1.0": the password comes with the headers
    char password[capacity] = {};
    char mount[capacity] = {};
};
void parseSourceLine(const char* line, SourceLine& out);

// A Shoutcast title update ("/admin.cgi?pass=...&song=...&mount=...&url=...").
struct TitleUpdate {
    static constexpr size_t capacity = 256;
    char song[capacity] = {};
    char mount[capacity] = {};
    char url[capacity] = {};
    bool hasMount = false;
    bool hasUrl = false;
};
// True when the update names a song and carries the right, non-empty password.
bool parseTitleUpdate(const char* path, const char* password, TitleUpdate& out);
