#pragma once
// One running copy per user, and how later copies reach it: a lock file held
// with flock for the life of the first copy (the kernel lets go of it when the
// process ends, so a crashed copy never blocks the next start) and a Unix
// socket beside it on which the first copy takes one-line requests:
//
//   "PORT"          -> "PORT <n>"  the node's port
//   "PLAY <text>"   -> "OK"        a forwarded velmoray://pls/ request
//   "SHOW"          -> "OK"        show the main dialog
//   "QUIT"          -> "OK"        end the program (settings are saved)
//
// Both live in a directory only this user may enter ($XDG_RUNTIME_DIR/velmoray,
// or /tmp/velmoray-<uid> without one), and a request from another user is
// refused, however it got to the socket.

#include <atomic>
#include <functional>
#include <string>

#include "core/ThreadRecord.h"

class SystemServices;

// The directory for the lock and the socket, created mode 0700 when missing;
// empty (with the reason in error) when it cannot be made or is not ours alone.
std::string instanceDirectory(std::string* error = nullptr);

class InstanceLock {
public:
    ~InstanceLock();
    // True when this process now holds the lock; false when another copy does
    // (or the file cannot be opened, with the reason in error).
    bool acquire(const std::string& directory, std::string* error = nullptr);
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

class ControlServer {
public:
    static constexpr size_t maxRequest = 512;
    // Answers one request; the text has no line end.
    using Handler = std::function<std::string(const std::string& request)>;

    ~ControlServer();
    // Listens on directory/control (a stale socket file is replaced: only the
    // lock holder gets here) and answers on a thread started through sys.
    bool start(SystemServices& sys, const std::string& directory, Handler handler);
    void stop();

    // One connection, answered on the calling thread; public for the tests.
    void answer(int connection);

private:
    static int run(ThreadRecord* record);

    Handler handler;
    std::atomic<int> listener{-1};
    std::atomic<bool> running{false};
    ThreadRecord thread;
};

// Sends one request to the running copy and gives its answer; empty when no
// copy answers within timeoutMs.
std::string sendControlRequest(const std::string& directory, const std::string& request, int timeoutMs = 3000);

std::string controlSocketPath(const std::string& directory);
