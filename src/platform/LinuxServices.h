#pragma once
// The system services on Linux. Shell requests go to the desktop opener
// (xdg-open) as a child process, never through a shell.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/SystemServices.h"

class LinuxServices : public SystemServices {
public:
    LinuxServices();

    bool startThread(ThreadRecord* record) override;
    void sleep(int32_t ms) override;
    uint32_t getTime() override;
    uint32_t nextRandom() override { return random.next(); }
    void openLink(const char* url) override;
    void requestExit() override;
    bool hasWindow() override { return windowAttached.load(std::memory_order_relaxed); }
    void openLocalPage(const char* path, int32_t port) override;
    void openFile(const char* path) override;
    // Those of the process's affinity mask, so a node pinned to a few cores
    // (taskset) counts only those.
    int32_t processorCount() override;

    // The desktop front end says whether it shows a window (links are only
    // opened then) and how its loop is asked to end. Without an exit handler
    // requestExit ends the process.
    void setWindowAttached(bool attached) { windowAttached.store(attached, std::memory_order_relaxed); }
    void setExitHandler(std::function<void()> handler);

    // The program that opens links and files; tests point it at a recorder.
    void setOpenerProgram(const char* program);

protected:
    // Starts the opener on target without waiting for it.
    virtual void launchOpener(const char* target);

private:
    MwcRandom random;
    std::atomic<bool> windowAttached{false};

    std::mutex exitLock;
    std::function<void()> exitHandler;

    std::mutex openerLock;
    std::string opener = "xdg-open";
};

// Raises the process's soft limit of open files to its hard limit. A node
// holds a handle for every player, peer and waiting request, far more than
// the usual soft limit of 1,024, and waits only with poll and epoll, which
// have no bound of their own. Returns the soft limit in force afterwards.
uint64_t raiseOpenFileLimit();
