#pragma once
// A program the end-to-end tests run beside the node (an encoder, a player),
// found on PATH, with its output in a log file. Stopped and reaped when the
// object goes, so a failing test leaves nothing running.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program; standard input is /dev/null.
    bool start(const std::vector<std::string>& argv, const std::string& logPath);
    // The wait status once it has ended within limit; -1 while it still runs.
    int wait(std::chrono::milliseconds limit);
    // SIGTERM, SIGKILL a second later if need be; reaps.
    void stop();
    bool running();

    pid_t pid = -1;
};

// Whether a program of that name is on PATH.
bool programAvailable(const std::string& name);

// Runs a program to its end (at most limit) and gives its wait status, -1 when
// it had to be killed.
int runProgram(const std::vector<std::string>& argv, const std::string& logPath,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
