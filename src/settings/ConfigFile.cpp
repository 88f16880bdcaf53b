#include "settings/ConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/Exceptions.h"
#include "core/TextUtil.h"

bool ConfigFile::openRead(const char* path)
{
    blockPos = blockLen = 0;
    fileEnded = false;
    try {
        LocalFileStream::openRead(path);
        return true;
    } catch (const StreamException&) {
        return false;
    }
}

bool ConfigFile::nextLine()
{
    name = line;
    value = nullptr;
    line[0] = 0;
    if (!isOpen()) return false;
    startedOn = physicalLine;

    // At most lineCapacity - 2 bytes are taken (CR bytes count), so a longer
    // line continues as the next one; LF ends a line, and so does the end of
    // the file or a read error.
    int32_t budget = lineCapacity - 2;
    int32_t stored = 0;
    bool any = false;
    while (budget > 0) {
        if (blockPos == blockLen && !refill()) break;
        const char* from = block.data() + blockPos;
        int32_t span = std::min(budget, blockLen - blockPos);
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', size_t(span)));
        int32_t taken = lf ? int32_t(lf - from) + 1 : span;
        int32_t kept = lf ? taken - 1 : taken;  // the LF is not part of the line
        any = true;
        // Copied without its CR bytes, a stretch between two of them at a time.
        const char* const stop = from + kept;
        for (const char* p = from; p < stop;) {
            const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(stop - p)));
            const char* upTo = cr ? cr : stop;
            std::memcpy(line + stored, p, size_t(upTo - p));
            stored += int32_t(upTo - p);
            p = cr ? cr + 1 : stop;
        }
        blockPos += taken;
        budget -= taken;
        if (lf) {
            ++physicalLine;
            break;
        }
    }
    line[stored] = 0;
    if (!any) return false;

    char* equals = std::strchr(line, '=');
    if (equals) {
        *equals = 0;
        value = trimBlanks(equals + 1);
    }
    name = trimBlanks(line);
    return true;
}

bool ConfigFile::refill()
{
    blockPos = blockLen = 0;
    if (fileEnded) return false;
    int32_t got = 0;
    try {
        got = read(block.data(), int32_t(block.size()));
    } catch (const StreamException&) {
    }
    // A short block is the end of the file or a failed read: either way the last.
    if (got < int32_t(block.size())) fileEnded = true;
    blockLen = got > 0 ? got : 0;
    return blockLen > 0;
}

bool ConfigFile::keyIs(const char* key) const
{
    // Every line is tested against most keys; the first character settles nearly all of them.
    return std::tolower(static_cast<unsigned char>(name[0])) == std::tolower(static_cast<unsigned char>(key[0])) &&
           strcasecmp(name, key) == 0;
}

int32_t ConfigFile::intOf(const char* text)
{
    if (!text) return 0;
    long long n = std::strtoll(text, nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return int32_t(n);
}

bool ConfigFile::boolOf(const char* text)
{
    const char* v = text ? text : "";
    return !strcasecmp(v, "yes") || !strcasecmp(v, "y") || !strcmp(v, "1");
}

bool ConfigFile::openWrite(const char* path)
{
    if (!path || !path[0]) return false;
    target = path;
    // In the same directory, so the rename replaces the file in one step.
    std::string pattern = target + ".XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        noteFailure("cannot make a new file beside it");
        return false;
    }
    ::fchmod(fd, fileMode);
    ::close(fd);
    temporary = pattern;
    try {
        LocalFileStream::openWrite(temporary.c_str(), fileMode);
    } catch (const StreamException&) {
        noteFailure("cannot write a new file beside it");
        ::unlink(temporary.c_str());
        temporary.clear();
        return false;
    }
    return true;
}

bool ConfigFile::commit()
{
    if (temporary.empty()) return false;
    const bool writesFailed = writeFailed();  // errno still says why
    if (!writesFailed) errno = 0;
    if (writesFailed || !syncAndClose()) {
        noteFailure("cannot write the new file");
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        noteFailure("cannot replace it");
    } else {
        temporary.clear();
        return true;
    }
    ::unlink(temporary.c_str());
    temporary.clear();
    return false;
}

void ConfigFile::noteFailure(const char* step)
{
    const int err = errno;
    if (err)
        std::snprintf(failed, sizeof failed, "%s: %s", step, std::strerror(err));
    else
        std::snprintf(failed, sizeof failed, "%s", step);
}

ConfigFile::~ConfigFile()
{
    close();
    if (!temporary.empty()) ::unlink(temporary.c_str());
}

void ConfigFile::beginSection(const char* sectionName)
{
    writeRaw("");
    std::snprintf(line, sizeof line, "[%s]", sectionName);
    writeCurrentLine();
}

void ConfigFile::writeInt(const char* key, int32_t n)
{
    std::snprintf(line, sizeof line, "%s = %d", key, int(n));
    writeCurrentLine();
}

void ConfigFile::writeStr(const char* key, const char* text)
{
    std::snprintf(line, sizeof line, "%s = %s", key, text ? text : "");
    for (char* p = line; *p; ++p)
        if (*p == '\r' || *p == '\n') *p = ' ';
    writeCurrentLine();
}

void ConfigFile::writeBool(const char* key, bool flag) { writeStr(key, flag ? "Yes" : "No"); }

void ConfigFile::writeRaw(const char* text)
{
    std::snprintf(line, sizeof line, "%s", text);
    writeCurrentLine();
}

void ConfigFile::writeCurrentLine()
{
    name = line;
    value = nullptr;
    writeString(line);
    writeLineEnd();
}
