#pragma once
// What an accepted connection is: its first line decides between the admin web
// interface, players and relaying nodes, title updates, push replies, peer
// servents and broadcasting encoders. Each role is checked against the
// listener's allow bits and the address filters before it runs; a refusal is an
// HTTPException whose status line the incoming thread writes back.

#include <cstddef>
#include <cstdint>

class HttpStream;
class Servent;

// Run by the incoming thread: reads the first line, classifies it and runs the
// connection's role to its end. Throws HTTPException to refuse.
void classifyIncoming(Servent& servent);
// request's current line is the first line; isHTTP when it carried "HTTP/1.".
void dispatchFirstLine(Servent& servent, HttpStream& request, bool isHTTP);

// The first line as the log may show it: no query arguments (they can carry
// passwords), the password line as an empty text, a "SOURCE" line with its
// password as the word and its mount only.
void firstLineForLog(const char* line, const char* password, char* out, size_t outSize);
