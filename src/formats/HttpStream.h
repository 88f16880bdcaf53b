#pragma once
// Reads text protocols (HTTP, ICY, SOURCE, peer handshakes, RTSP first lines)
// line by line from the connection, keeping the current line for a few tests.

#include <cstddef>
#include <cstdint>

#include "core/WrappedStream.h"

class HttpStream : public WrappedStream {
public:
    static constexpr int32_t lineSize = 8192;
    // A header block larger than this is refused (431): far above what any
    // client sends, far below what would let one connection feed us forever.
    static constexpr int32_t maxHeaderLines = 100;
    static constexpr int32_t maxHeaderBytes = 16384;

    explicit HttpStream(Stream* connection) : WrappedStream(connection) {}
    // value points into this object's own line, so a copy would point into the original.
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Reads the next line; false on an empty line (the end of the headers),
    // which also lifts the connection's read deadline. Throws the 431
    // HTTPException past maxHeaderLines or maxHeaderBytes.
    bool readHeader();
    // Reads a status line and returns its second word as a number; the line is cut after it.
    int32_t readStatusCode();
    // Reads a status line; throws StreamException when its status is not the expected one.
    bool expectStatus(int32_t expected);

    bool lineHasHeader(const char* name) const;     // anywhere in line, any case
    bool lineStartsWith(const char* prefix) const;  // exact
    const char* headerValue() const { return value; }
    int32_t headerInt() const;

    // Splits the current header's Basic credentials at the first ":" into user and
    // password, each cut to its capacity; both stay as they were without a ":".
    void getBasicAuth(char* user, size_t userSize, char* password, size_t passwordSize) const;

    template <size_t U, size_t P>
    void getBasicAuth(char (&user)[U], char (&password)[P]) const
    {
        getBasicAuth(user, U, password, P);
    }

    char line[lineSize] = {};
    // After readHeader: the text after the line's first ":" without leading spaces; null otherwise.
    char* value = nullptr;

private:
    int32_t headerLines = 0;
    int32_t headerBytes = 0;
};

// RTSP requests read exactly like HTTP ones; the type tells the dispatcher which it has.
class RtspStream : public HttpStream {
public:
    using HttpStream::HttpStream;
};
