#pragma once
// System services for tests: the clock and sleep are driven by the test, so code
// that waits seconds runs in microseconds. Threads are real.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/AppHost.h"
#include "core/SystemServices.h"

class FakeServices : public SystemServices {
public:
    // Receives the process's log lines (see setLogServices); the previous
    // services get them back on destruction.
    explicit FakeServices(uint32_t startTime = 1000000);
    ~FakeServices() override;

    std::unique_ptr<Socket> createSocket() override;
    bool startThread(ThreadRecord* record) override;
    // Advances the fake clock by the sleep instead of blocking (a real yield keeps threads fair).
    void sleep(int32_t ms) override;
    // Advances the fake clock by the wait and gives the notifier only a moment of real time.
    void waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t ms) override;
    // Paces a waiting loop as a sleep of a node's default idle pause would, so
    // the fake clock moves in the same steps it always did while the loop waits.
    bool waitForInput(Socket& sock, int32_t ms) override;
    uint32_t getTime() override { return nowMs.load() / 1000; }
    uint32_t nextRandom() override { return random.next(); }
    void openLink(const char* url) override { record("link", url); }
    void requestExit() override { exitRequested = true; }
    bool hasWindow() override { return false; }
    void openLocalPage(const char* path, int32_t port) override;
    void openFile(const char* path) override { record("file", path); }

    void advance(uint32_t seconds) { nowMs += uint64_t(seconds) * 1000; }
    void setTime(uint32_t seconds) { nowMs = uint64_t(seconds) * 1000; }

    std::vector<std::string> shellCalls();
    std::atomic<bool> exitRequested{false};
    std::atomic<bool> realSleep{false};  // when set, sleep also blocks for real (threads that must make progress)
    MwcRandom random;

private:
    void record(const char* what, const char* arg);

    std::atomic<uint64_t> nowMs;
    SystemServices* previous;
    std::mutex callsLock;
    std::vector<std::string> calls;
};

// An AppHost that keeps every log line it is shown; it is the log's front end
// while it lives.
class RecordingAppHost : public AppHost {
public:
    RecordingAppHost();
    ~RecordingAppHost() override;
    void showLogLine(LogType type, const char* text) override;
    const char* getSettingsPath() override { return settingsPath.empty() ? nullptr : settingsPath.c_str(); }
    std::vector<std::pair<LogType, std::string>> lines();
    // Lines shown that are exactly line, or that start with prefix.
    int count(const std::string& line);
    int countStartingWith(const std::string& prefix);
    bool has(const std::string& line) { return count(line) > 0; }
    // How often the node told its front end the settings had changed.
    void onSettingsChanged() override { settingsShown.fetch_add(1); }
    int settingsChanges() const { return settingsShown.load(); }
    std::string settingsPath;

private:
    std::mutex linesLock;
    std::vector<std::pair<LogType, std::string>> shown;
    AppHost* previous;
    std::atomic<int> settingsShown{0};
};
