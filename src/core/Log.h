#pragma once
// The five logging entry points. Each gated kind is written only while its bit
// of the log mask is set and the log is not paused; logMessage always writes.

#include <atomic>
#include <cstdint>

#include "core/EventLog.h"

class AppHost;
class SystemServices;

// The log mask and pause switch: a node's log gate. Each node's settings hold
// its own (a process may run several nodes), and a thread logs through the
// gate of the node it works for.
struct LogSwitches {
    static constexpr uint32_t debugBit = 2, errorsBit = 4, networkBit = 8, channelBit = 16;

    std::atomic<uint32_t> mask{0};
    std::atomic<bool> pauseLog{false};

    bool allows(uint32_t bit) const
    {
        return (mask.load(std::memory_order_relaxed) & bit) && !pauseLog.load(std::memory_order_relaxed);
    }
    void set(uint32_t bit, bool on)
    {
        if (on)
            mask.fetch_or(bit, std::memory_order_relaxed);
        else
            mask.fetch_and(~bit, std::memory_order_relaxed);
    }
};

// The gate the calling thread logs through: the one its thread record names
// (ThreadRecord::logGate, installed while a body runs) or a LogGateScope set,
// else the process's gate. The process's gate is a built-in one until the
// running program points it at its node's (setProcessLogGate).
LogSwitches& logSwitches();
void setProcessLogGate(LogSwitches* gate);  // null: the built-in one again

// Makes the calling thread log through gate (null: leaves it as it is) until
// the scope ends.
class LogGateScope {
public:
    explicit LogGateScope(LogSwitches* gate);
    ~LogGateScope();
    LogGateScope(const LogGateScope&) = delete;
    LogGateScope& operator=(const LogGateScope&) = delete;

private:
    LogSwitches* previous;
};

// Where every thread's log lines go, like a process's standard error: the
// event log and clock of one node's services, and the front end that shows
// each line. The running program installs its node's once at start-up (tests
// install their fakes); without them lines are dropped. Neither is owned.
void setLogServices(SystemServices* services);
void setLogHost(AppHost* host);
SystemServices* logServices();
AppHost* logHost();

void logMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logDebugMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logErrorMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logNetworkMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logChannelMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats into 4096 bytes, stores typed lines in the event log and always hands
// the line to the front end.
void writeLog(LogType type, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
