#pragma once
// The exception family thrown by all stream, network and protocol code.
// Messages are fixed English texts of at most 127 characters.

#include <cstdint>

class GeneralException {
public:
    static constexpr int maxMessage = 127;

    explicit GeneralException(const char* text, int32_t errorCode = 0);
    virtual ~GeneralException() = default;

    const char* what() const { return message; }

    char message[maxMessage + 1];
    int32_t code;
};

class StreamException : public GeneralException {
public:
    using GeneralException::GeneralException;
};

class TimeoutException : public StreamException {
public:
    using StreamException::StreamException;
};

class SockException : public StreamException {
public:
    using StreamException::StreamException;
};

// The other end went away: it closed the connection, reset it, or the pipe
// broke under a write. For a player or a relaying node that is how a
// connection ordinarily ends, not a fault of this node's.
class ConnectionClosedException : public SockException {
public:
    using SockException::SockException;
};

// Carries a whole status line ("HTTP/1.0 404 Not Found") and its number.
class HTTPException : public StreamException {
public:
    HTTPException(const char* statusLine, int32_t httpStatus)
        : StreamException(statusLine), status(httpStatus) {}

    int32_t status;
};
