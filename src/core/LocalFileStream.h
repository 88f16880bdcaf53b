#pragma once
// A buffered binary file. Reading at the end first returns a short count and sets
// the end-of-file indicator; the next read throws "End of file". A read that
// fails (a directory opens, but cannot be read) counts as the end too, and the
// next read throws "File read error".

#include <cstdint>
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
    // openRead for a file that is streamed to others: anything but a regular
    // file (a directory, a device, a pipe, which would block the open) fails
    // as a missing file does, and is never waited for.
    void openReadRegular(const char* path);
    // Which file is open: its device and inode; both 0 when none is.
    struct Identity {
        uint64_t device = 0, inode = 0;
        bool operator==(const Identity&) const = default;
    };
    Identity identity() const;
    // The same for a path, without opening it; both 0 when it cannot be looked at.
    static Identity identityOf(const char* path);
    // Creates or truncates; the file gets the given permission bits when it is created.
    void openWrite(const char* path, unsigned createMode = 0644);

    bool isOpen() const { return file != nullptr; }
    // Whether a write has failed since the file was opened (a full disk, say).
    bool writeFailed() const { return file && std::ferror(file); }
    // Writes out what is buffered, makes it durable on the disk and closes the
    // file; false when any of it failed (the file is closed all the same).
    bool syncAndClose();

private:
    FILE* file = nullptr;
};
