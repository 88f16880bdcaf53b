/*
 * Runs programs as child processes with their output sent to a log file, and ends those that
 * outlast their time limit. A pid above zero marks a child that has not been reaped; wait sets it
 * to -1 once it has the status, which lets start be used again. runProgram goes through start,
 * wait and, on a timeout, stop.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

// True means only that the fork succeeded. A program that cannot be executed shows up later as
// exit code 127.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logPath)
{
    if (argv.empty() || pid > 0) return false;

    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& a : copies) args.push_back(a.data());
    // execvp needs a null pointer at the end of the list.
    args.push_back(nullptr);

    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return true;
}

// Returns the raw wait status, so exit code 1 comes back as 256; decode it with WEXITSTATUS. -1
// means no child or time run out.
int ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Finding the child finished also reaps it, so a later wait returns -1.
bool ChildProcess::running() { return pid > 0 && wait(std::chrono::milliseconds(0)) == -1; }

void ChildProcess::stop()
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (wait(std::chrono::seconds(1)) != -1) return;
    ::kill(pid, SIGKILL);
    wait(std::chrono::seconds(5));
}

bool programAvailable(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// -1 covers both a failed start and a timeout.
int runProgram(const std::vector<std::string>& argv, const std::string& logPath, std::chrono::milliseconds limit)
{
    ChildProcess child;
    if (!child.start(argv, logPath)) return -1;
    int status = child.wait(limit);
    if (status == -1) child.stop();
    return status;
}
