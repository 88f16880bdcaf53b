#include "platform/LinuxServices.h"

#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/ThreadRecord.h"

LinuxServices::LinuxServices()
{
    // The base has set up the idle pause, the event log and the counters.
    // The time alone would give two nodes started in the same second the same
    // session ID and the same packet IDs (each then refuses the other as its
    // own loopback); the process ID and the sub-second clock tell them apart.
    auto fine = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    uint32_t seed = uint32_t(std::time(nullptr)) ^ (uint32_t(::getpid()) << 16) ^ fine;
    random.seed(seed ? seed : 1);
    random.next();
}

bool LinuxServices::startThread(ThreadRecord* record)
{
    if (!record || !record->func) return false;
    // Set before the thread exists, so its first poll of the flag sees true.
    record->active.store(true, std::memory_order_relaxed);
    record->started.fetch_add(1, std::memory_order_acq_rel);
    // A connection slot's thread stays parked on its record once a body
    // ends, and takes the slot's next connection: no thread is made per
    // connection.
    if (handToParkedThread(record)) return true;
    try {
        std::thread([record] { runParkedThread(record); }).detach();
    } catch (const std::system_error&) {
        record->started.fetch_sub(1, std::memory_order_acq_rel);
        detachThread(record);
        return false;
    }
    return true;
}

void LinuxServices::sleep(int32_t ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t LinuxServices::getTime() { return uint32_t(std::time(nullptr)); }

int32_t LinuxServices::processorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    return SystemServices::processorCount();
}

void LinuxServices::openLink(const char* url)
{
    if (!url || !hasWindow()) return;
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "mailto:", 7) != 0) return;
    launchOpener(url);
}

void LinuxServices::openLocalPage(const char* path, int32_t port)
{
    char url[512];
    std::snprintf(url, sizeof url, "http://localhost:%d/%s", int(port), path ? path : "");
    launchOpener(url);
}

void LinuxServices::openFile(const char* path)
{
    if (!path) return;
    launchOpener(path);
}

void LinuxServices::setExitHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(exitLock);
    exitHandler = std::move(handler);
}

void LinuxServices::requestExit()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(exitLock);
        handler = exitHandler;
    }
    if (handler) {
        handler();
        return;
    }
    // Other threads are still running, so static destructors (exit) must not
    // run under them; end at once, keeping whatever stdio still holds.
    std::fflush(nullptr);
    std::_Exit(0);
}

void LinuxServices::setOpenerProgram(const char* program)
{
    std::lock_guard<std::mutex> guard(openerLock);
    opener = program ? program : "";
}

void LinuxServices::launchOpener(const char* target)
{
    std::string program;
    {
        std::lock_guard<std::mutex> guard(openerLock);
        program = opener;
    }
    std::string argument = target ? target : "";
    // Built before forking: the child of a threaded process must not allocate.
    char* argv[] = {program.data(), argument.data(), nullptr};

    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        // Fork twice so the opener is adopted by init and never left a zombie of ours.
        if (::fork() == 0) {
            ::setsid();
            int devNull = ::open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                ::dup2(devNull, STDOUT_FILENO);
                if (devNull > STDOUT_FILENO) ::close(devNull);
            }
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
        ::_exit(0);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

uint64_t raiseOpenFileLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return uint64_t(files.rlim_cur);
}

