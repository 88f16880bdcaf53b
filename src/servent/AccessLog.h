#pragma once
// The access log: one line per finished HTTP request (players, admin pages,
// reports, title updates, relays) in the combined log format of web servers,
// with the time the request took, in seconds, at the end:
//
//   127.0.0.1 - - [10/Oct/2024:13:55:36 +0200] "GET /stream/ID.mp3 HTTP/1.1" 200 524288 "-" "mpv/0.35" 32.768
//
// The status is the one the answer began with ("-" when nothing was
// answered), the size counts every byte sent (headers too). Password
// arguments of the request line are masked (RequestNotes). The file is the one
// the `accessLog` setting names; after logrotate has moved it aside, reopen
// (the node's SIGHUP) makes the next line start a new one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/HostAddr.h"

struct RequestNotes;

struct AccessEntry {
    HostAddr client;
    uint32_t time = 0;  // when the request ended, seconds since 1970
    const RequestNotes* request = nullptr;
    std::string_view answerStart;  // the first bytes sent
    uint64_t bytesSent = 0;
    int64_t durationMs = 0;
};

// The status number an answer starts with ("HTTP/1.0 404 Not Found",
// "ICY 200 OK"); 0 when it starts with none.
int32_t answerStatus(std::string_view answerStart);
// One line of the log, without its end; cut to outSize.
void formatAccessLine(char* out, size_t outSize, const AccessEntry& entry);

class AccessLog {
public:
    static constexpr size_t pathCapacity = 256;

    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // The file lines go to from now on (the `accessLog` setting, as the
    // settings file was read); empty: none. Its own copy, so that request
    // threads never read the setting while a reload rewrites it.
    void setPath(const char* path);
    // Closes the file; the next line opens it afresh.
    void reopen();
    // Whether lines are wanted at all.
    bool active() const { return enabled.load(std::memory_order_relaxed); }
    // Appends the line, opening the file first when it is not open. Any
    // thread. A file that cannot be opened is reported once, as an error line.
    void append(const char* line);

private:
    // Guards the file and its path; never held while logging.
    std::mutex lock;
    std::atomic<bool> enabled{false};
    int fd = -1;
    char path[pathCapacity] = {};
    bool failureReported = false;
};
