/*
 * Wraps a C FILE handle as a stream. The open methods close what was open, then either set file or
 * throw, and the other calls take a null file as nothing to do. Reads, eof and syncAndClose learn
 * of earlier failures from the handle's own indicators.
 */
#include "core/LocalFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // Also clears the end and error indicators, so reading can start again after either.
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
    // fflush must come before fsync: it hands the buffer to the kernel, and only then can fsync
    // put it on the disk. ferror brings in writes that failed earlier.
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    ok = ok && ::fsync(::fileno(file)) == 0;
    // fclose stands left of && so that it runs even when ok is already false.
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

void LocalFileStream::openReadRegular(const char* path)
{
    close();
    // Opened without waiting, so a pipe with no writer cannot hold the open;
    // the descriptor says what was really opened, whatever the path led to.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw StreamException("Unable to open file");
    struct stat entry {};
    if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
        ::close(fd);
        throw StreamException("Unable to open file");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode served only the open; reads get the ordinary blocking mode back.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        throw StreamException("Unable to open file");
    }
}

LocalFileStream::Identity LocalFileStream::identity() const
{
    struct stat entry {};
    if (!file || ::fstat(::fileno(file), &entry) != 0) return {};
    return {uint64_t(entry.st_dev), uint64_t(entry.st_ino)};
}

LocalFileStream::Identity LocalFileStream::identityOf(const char* path)
{
    struct stat entry {};
    // stat follows symbolic links, so a link and its target give the same identity.
    if (!path || !path[0] || ::stat(path, &entry) != 0) return {};
    return {uint64_t(entry.st_dev), uint64_t(entry.st_ino)};
}

void LocalFileStream::openWrite(const char* path, unsigned createMode)
{
    close();
    // The process umask still takes bits off createMode, and an existing file keeps its
    // permissions.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, createMode);
    if (fd >= 0) {
        file = ::fdopen(fd, "wb");
        if (!file) ::close(fd);
    }
    // close left file null, so this catches a failed open and a failed fdopen alike.
    if (!file) throw StreamException("Unable to open file");
}
