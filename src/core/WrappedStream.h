/*
 * Forwards reading, writing, the end test, closing and held bytes to the inner stream, so a
 * subclass overrides only what it changes.
 */
#pragma once
// A stream that passes everything to another stream it does not own.

#include "core/Stream.h"

class WrappedStream : public Stream {
public:
    explicit WrappedStream(Stream* innerStream = nullptr) : inner(innerStream) {}

    int32_t read(void* dest, int32_t n) override { return inner->read(dest, n); }
    bool readsAsItComes() override { return inner->readsAsItComes(); }
    int32_t readSome(void* dest, int32_t n) override { return inner->readSome(dest, n); }
    void write(const void* src, int32_t n) override { inner->write(src, n); }
    bool eof() override { return inner->eof(); }
    void close() override { inner->close(); }
    std::string_view heldBytes() override { return inner->heldBytes(); }
    void takeHeld(int32_t n) override { inner->takeHeld(n); }

    // Must be set before the first forwarded call, as none checks for null; destroying the wrapper
    // does not close it.
    Stream* inner;
};
