#pragma once
// A buffered binary file. Reading at the end first returns a short count and sets
// the end-of-file indicator; the next read throws "End of file".

#include <cstdio>

#include "core/Stream.h"

class LocalFileStream : public Stream {
public:
    LocalFileStream() = default;
    ~LocalFileStream() override { close(); }
    LocalFileStream(const LocalFileStream&) = delete;
    LocalFileStream& operator=(const LocalFileStream&) = delete;

    int32_t read(void* dest, int32_t n) override;
    void write(const void* src, int32_t n) override;
    bool eof() override;
    void rewind() override;
    void close() override;
    virtual void flush();

    void openRead(const char* path);
    // Creates or truncates; the file gets the given permission bits when it is created.
    void openWrite(const char* path, unsigned createMode = 0644);

    bool isOpen() const { return file != nullptr; }

private:
    FILE* file = nullptr;
};
