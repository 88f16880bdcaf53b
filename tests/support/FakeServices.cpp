/*
 * Keeps time in one atomic millisecond counter that sleeps and waits push forward, so a long pause
 * in the code under test shows in getTime() without taking that long. Threads are real and
 * detached; page, link and file requests are collected as text under a lock, as are the log lines
 * in the second class. Both classes put themselves in a process-wide log slot when built and put
 * the former holder back when destroyed, so nested instances must go in reverse order.
 */
#include "support/FakeServices.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Log.h"
#include "core/ThreadRecord.h"
#include "net/TcpSocket.h"

FakeServices::FakeServices(uint32_t startTime) : nowMs(uint64_t(startTime) * 1000), previous(logServices())
{
    random.seed(startTime);
    setLogServices(this);
}

FakeServices::~FakeServices() { setLogServices(previous); }

std::unique_ptr<Socket> FakeServices::createSocket() { return makeTcpSocket(*this); }

bool FakeServices::startThread(ThreadRecord* record)
{
    record->active = true;
    // Counted before the thread exists, so a stop can see a start whose body has not run yet.
    record->started.fetch_add(1, std::memory_order_acq_rel);
    std::thread([record] { runThreadBody(record); }).detach();
    return true;
}

void FakeServices::sleep(int32_t ms)
{
    nowMs += uint64_t(ms > 0 ? ms : 0);
    if (realSleep)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
    else
        std::this_thread::yield();
}

void FakeServices::waitForSignal(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, int32_t ms)
{
    nowMs += uint64_t(ms > 0 ? ms : 0);
    // Unless realSleep is set, the real wait is at most about 1 ms, whatever ms says.
    signal.wait_for(lock, realSleep ? std::chrono::milliseconds(ms > 0 ? ms : 0) : std::chrono::milliseconds(1));
}

namespace {
constexpr int32_t inputWaitStep = 10;  // the idle pause's default
}  // namespace

bool FakeServices::waitForInput(Socket&, int32_t ms)
{
    // Asked for 500, the clock moves by 10; asked for 3, by 3.
    sleep(std::min(ms, inputWaitStep));
    return true;
}

void FakeServices::openLocalPage(const char* path, int32_t port)
{
    record("page", (std::string(path) + "@" + std::to_string(port)).c_str());
}

void FakeServices::record(const char* what, const char* arg)
{
    std::lock_guard<std::mutex> guard(callsLock);
    calls.push_back(std::string(what) + ":" + arg);
}

std::vector<std::string> FakeServices::shellCalls()
{
    std::lock_guard<std::mutex> guard(callsLock);
    return calls;
}

RecordingAppHost::RecordingAppHost() : previous(logHost()) { setLogHost(this); }
RecordingAppHost::~RecordingAppHost() { setLogHost(previous); }

void RecordingAppHost::showLogLine(LogType type, const char* text)
{
    std::lock_guard<std::mutex> guard(linesLock);
    shown.emplace_back(type, text);
}

std::vector<std::pair<LogType, std::string>> RecordingAppHost::lines()
{
    std::lock_guard<std::mutex> guard(linesLock);
    return shown;
}

int RecordingAppHost::count(const std::string& line)
{
    int n = 0;
    for (const auto& l : lines()) n += l.second == line ? 1 : 0;
    return n;
}

int RecordingAppHost::countStartingWith(const std::string& prefix)
{
    int n = 0;
    for (const auto& l : lines()) n += l.second.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}
