#pragma once
// An HTTP answer collected whole before it goes out, so that it can say how
// long its body is. Without the length a client can only take the close as
// the end, and cannot tell a complete answer from a cut one; HTTP/1.1 tools
// such as wrk then count a read error and connect a second time for every
// answer. An answer larger than the buffer goes out as it comes, without a
// length, ending at the close as before.

#include "core/BufferedStream.h"

class SizedAnswer : public BufferedStream {
public:
    // withLength false: only buffered, every byte as written.
    SizedAnswer(Stream* connection, bool withLength) : BufferedStream(connection), sized(withLength) {}

    // Sends what is held; when the whole answer is held and its head carries
    // no length of its own, a "Content-Length" line goes in at the head's end.
    void finish();

private:
    bool sized;
};
