#include "core/Log.h"

#include <cstdarg>
#include <cstdio>

#include "core/AppHost.h"
#include "core/Services.h"
#include "core/SystemServices.h"

LogSwitches& logSwitches()
{
    static LogSwitches switches;
    return switches;
}

namespace {

void writeLogV(LogType type, const char* fmt, va_list ap)
{
    char text[4096];
    vsnprintf(text, sizeof text, fmt, ap);
    if (type != LogType::None && hasServices()) services().log().write(text, type);
    if (hasAppHost()) appHost().showLogLine(type, text);
}

}  // namespace

void writeLog(LogType type, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    writeLogV(type, fmt, ap);
    va_end(ap);
}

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
