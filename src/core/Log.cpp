/*
 * Formats printf-style lines and sends them to an event log and a front end, both reached through
 * process-wide atomic pointers. The gated entry points first ask logSwitches, which prefers the
 * calling thread's gate to the process's, while writeLog and logMessage go straight to writeLogV.
 */
#include "core/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/AppHost.h"
#include "core/SystemServices.h"

namespace {

LogSwitches builtInGate;
std::atomic<LogSwitches*> processGate{&builtInGate};
thread_local LogSwitches* threadGate = nullptr;

}  // namespace

LogSwitches& logSwitches()
{
    if (threadGate) return *threadGate;
    return *processGate.load(std::memory_order_acquire);
}

// Release pairs with the acquire in logSwitches: a thread that sees the new pointer also sees the
// gate as it was set up before this call.
void setProcessLogGate(LogSwitches* gate) { processGate.store(gate ? gate : &builtInGate, std::memory_order_release); }

LogGateScope::LogGateScope(LogSwitches* gate) : previous(threadGate)
{
    // previous is saved even for a null gate, so the destructor restores without a test and nested
    // scopes unwind in order.
    if (gate) threadGate = gate;
}

LogGateScope::~LogGateScope() { threadGate = previous; }

namespace {

std::atomic<SystemServices*> targetServices{nullptr};
std::atomic<AppHost*> targetHost{nullptr};

void writeLogV(LogType type, const char* fmt, va_list ap)
{
    char text[4096];
    // Longer lines are cut to 4095 characters and the NUL.
    vsnprintf(text, sizeof text, fmt, ap);
    // The pointer is read once, so the test and the calls use the same object even if
    // setLogServices runs meanwhile. Type None skips the event log but still reaches the host.
    if (SystemServices* sys = targetServices.load(std::memory_order_acquire); sys && type != LogType::None)
        sys->log().write(text, type, sys->getTime());
    if (AppHost* host = targetHost.load(std::memory_order_acquire)) host->showLogLine(type, text);
}

}  // namespace

void setLogServices(SystemServices* services) { targetServices.store(services, std::memory_order_release); }
void setLogHost(AppHost* host) { targetHost.store(host, std::memory_order_release); }
SystemServices* logServices() { return targetServices.load(std::memory_order_acquire); }
AppHost* logHost() { return targetHost.load(std::memory_order_acquire); }

void writeLog(LogType type, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    writeLogV(type, fmt, ap);
    va_end(ap);
}

// gate is pasted in as an expression, so it is evaluated anew on each call, and a closed gate
// returns before any formatting.
#define VELMORAY_LOG_ENTRY(name, type, gate)   \
    void name(const char* fmt, ...)            \
    {                                          \
        if (!(gate)) return;                   \
        va_list ap;                            \
        va_start(ap, fmt);                     \
        writeLogV(type, fmt, ap);              \
        va_end(ap);                            \
    }

VELMORAY_LOG_ENTRY(logMessage, LogType::Debug, true)
VELMORAY_LOG_ENTRY(logDebugMessage, LogType::Debug, logSwitches().allows(LogSwitches::debugBit))
VELMORAY_LOG_ENTRY(logErrorMessage, LogType::Error, logSwitches().allows(LogSwitches::errorsBit))
VELMORAY_LOG_ENTRY(logNetworkMessage, LogType::Network, logSwitches().allows(LogSwitches::networkBit))
VELMORAY_LOG_ENTRY(logChannelMessage, LogType::Channel, logSwitches().allows(LogSwitches::channelBit))
