/*
 * Wraps a C stdio file whose null pointer means closed: reads then return 0 and writes do nothing.
 * Opening closes the previous file first and throws on failure, whereas a write error stays in the
 * stream's error indicator for writeFailed or syncAndClose to find.
 */
#include "core/LocalFileStream.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/Exceptions.h"

int32_t LocalFileStream::read(void* dest, int32_t n)
{
    if (!file || n <= 0) return 0;
    if (std::feof(file)) throw StreamException("End of file");
    // A failed read gives nothing now and nothing later: without this a reader
    // waiting for the end would ask again for ever.
    if (std::ferror(file)) throw StreamException("File read error");
    return int32_t(std::fread(dest, 1, size_t(n), file));
}

void LocalFileStream::write(const void* src, int32_t n)
{
    if (!file || n <= 0) return;
    std::fwrite(src, 1, size_t(n), file);
}

bool LocalFileStream::eof()
{
    return !file || std::feof(file) || std::ferror(file);
}

void LocalFileStream::rewind()
{
    // Also clears the end and error indicators, so reading can resume.
    if (file) std::rewind(file);
}

void LocalFileStream::close()
{
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

bool LocalFileStream::syncAndClose()
{
    if (!file) return false;
    // Flush first, since fsync covers only data already handed to the kernel.
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    ok = ok && ::fsync(::fileno(file)) == 0;
    // fclose stands left of && so that it runs even after a failure.
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    return ok;
}

void LocalFileStream::flush()
{
    if (file) std::fflush(file);
}

void LocalFileStream::openRead(const char* path)
{
    close();
    file = std::fopen(path, "rb");
    if (!file) throw StreamException("Unable to open file");
}

void LocalFileStream::openWrite(const char* path, unsigned createMode)
{
    close();
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
    if (fd >= 0) {
        file = ::fdopen(fd, "wb");
        // A failed fdopen leaves the descriptor with the caller.
        if (!file) ::close(fd);
    }
    if (!file) throw StreamException("Unable to open file");
}
