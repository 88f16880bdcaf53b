#pragma once
// Collects writes in a fixed buffer and hands them to the inner stream in
// large pieces: when the buffer is full, on flush, and when it goes away.
// Made for answers written in many small pieces to a socket that sends each
// write at once. (BufferStream, by contrast, is a stream over memory.)

#include <array>

#include "core/WrappedStream.h"

class BufferedStream : public WrappedStream {
public:
    static constexpr int32_t capacity = 16 * 1024;

    explicit BufferedStream(Stream* innerStream) : WrappedStream(innerStream) {}
    // Flushes; a failure is dropped, since this also runs while an exception
    // from the writer unwinds and the caller may still answer on the inner stream.
    ~BufferedStream() override;
    BufferedStream(const BufferedStream&) = delete;
    BufferedStream& operator=(const BufferedStream&) = delete;

    // Flushes first, so a reply can never wait on bytes still held here.
    int32_t read(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    void close() override;
    // Flushes first, as read does.
    std::string_view heldBytes() override;

    // Writes what is held to the inner stream. The buffer is empty afterwards
    // even when the inner write throws, so nothing is sent twice.
    void flush();
    int32_t pending() const { return used; }
    // Whether anything has been handed on yet.
    bool spilled() const { return handedOn; }

protected:
    std::array<char, capacity> buffer;
    int32_t used = 0;

private:
    bool handedOn = false;
};
