#pragma once
// The front end for running the node in a terminal: the settings file is the
// one named on the command line, and every log line goes to standard error.
// Kept in its header because the executable is built from main.cpp alone.

#include <cstdio>
#include <string>

#include "core/AppHost.h"
#include "core/EventLog.h"

class TerminalHost : public AppHost {
public:
    explicit TerminalHost(std::string settingsFile) : settingsPath(std::move(settingsFile)) {}

    const char* getSettingsPath() override { return settingsPath.c_str(); }

    void showLogLine(LogType type, const char* text) override
    {
        // Received text ends up in log lines, so control bytes are shown as
        // dots rather than handed to the terminal.
        char shown[4096];
        size_t n = 0;
        for (; text[n] && n + 1 < sizeof shown; ++n) {
            unsigned char c = static_cast<unsigned char>(text[n]);
            shown[n] = (c < 0x20 || c == 0x7F) ? '.' : char(c);
        }
        shown[n] = 0;
        const char* tag = logTypeTag(type);
        // One call per line, so lines of different threads never interleave.
        if (tag[0])
            std::fprintf(stderr, "[%s] %s\n", tag, shown);
        else
            std::fprintf(stderr, "%s\n", shown);
    }

private:
    std::string settingsPath;
};
