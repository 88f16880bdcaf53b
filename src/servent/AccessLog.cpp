#include "servent/AccessLog.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/Log.h"
#include "core/TextUtil.h"
#include "formats/RequestNotes.h"

namespace {

// Appends to a line under construction, never past its capacity.
struct LineBuilder {
    char* out;
    size_t capacity;
    size_t n = 0;

    void put(char c)
    {
        if (n + 1 < capacity) out[n++] = c;
    }
    void put(const char* text)
    {
        while (text && *text) put(*text++);
    }
    // A quoted field: '"', '\' and control bytes as \xHH, as web servers
    // write them, so a header cannot forge a field or a line; "-" when empty.
    void quoted(const char* text)
    {
        put('"');
        if (!text || !*text) put('-');
        for (const char* p = text; p && *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                put(escaped);
            } else {
                put(char(c));
            }
        }
        put('"');
    }
    void end()
    {
        if (capacity) out[n] = 0;
    }
};

}  // namespace

int32_t answerStatus(std::string_view answerStart)
{
    const size_t space = answerStart.find(' ');
    if (space == std::string_view::npos || space + 4 > answerStart.size()) return 0;
    const std::string_view word = answerStart.substr(0, space);
    if (word.rfind("HTTP/", 0) != 0 && word != "ICY") return 0;
    int32_t status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(answerStart[i]))) return 0;
        status = status * 10 + (answerStart[i] - '0');
    }
    return status;
}

void formatAccessLine(char* out, size_t outSize, const AccessEntry& entry)
{
    if (!out || outSize == 0) return;
    char field[64];
    LineBuilder line{out, outSize};
    entry.client.ipText(field, sizeof field);
    line.put(field);
    line.put(" - - [");
    time_t t = time_t(entry.time);
    tm local{};
    if (localtime_r(&t, &local) && std::strftime(field, sizeof field, "%d/%b/%Y:%H:%M:%S %z", &local))
        line.put(field);
    line.put("] ");
    line.quoted(entry.request ? entry.request->line : "");
    if (int32_t status = answerStatus(entry.answerStart))
        std::snprintf(field, sizeof field, " %d", int(status));
    else
        copyText(field, sizeof field, " -");
    line.put(field);
    if (entry.bytesSent)
        std::snprintf(field, sizeof field, " %llu ", static_cast<unsigned long long>(entry.bytesSent));
    else
        copyText(field, sizeof field, " - ");
    line.put(field);
    line.quoted(entry.request ? entry.request->referer : "");
    line.put(' ');
    line.quoted(entry.request ? entry.request->agent : "");
    const int64_t ms = entry.durationMs < 0 ? 0 : entry.durationMs;
    std::snprintf(field, sizeof field, " %lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    line.put(field);
    line.end();
}

AccessLog::~AccessLog()
{
    if (fd >= 0) ::close(fd);
}

void AccessLog::setPath(const char* newPath)
{
    std::lock_guard<std::mutex> guard(lock);
    if (std::strcmp(path, newPath ? newPath : "") == 0) return;
    copyText(path, sizeof path, newPath ? newPath : "");
    if (fd >= 0) ::close(fd);
    fd = -1;
    failureReported = false;
    enabled.store(path[0] != 0, std::memory_order_relaxed);
}

void AccessLog::append(const char* line)
{
    char failed[pathCapacity] = {};
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!path[0]) return;
        if (fd < 0) {
            fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            if (fd < 0 && !failureReported) {
                failureReported = true;
                copyText(failed, sizeof failed, path);
            }
            if (fd >= 0) failureReported = false;
        }
        if (fd >= 0) {
            // One write per line: with O_APPEND, lines of several writers never interleave.
            iovec parts[2] = {{const_cast<char*>(line), std::strlen(line)}, {const_cast<char*>("\n"), 1}};
            ssize_t written = ::writev(fd, parts, 2);
            (void)written;  // a full disk loses log lines, never the request
        }
    }
    if (failed[0]) logErrorMessage("Unable to open access log %s", failed);
}

void AccessLog::reopen()
{
    std::lock_guard<std::mutex> guard(lock);
    if (fd >= 0) ::close(fd);
    fd = -1;
    failureReported = false;
}
