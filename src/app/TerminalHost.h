#pragma once
// The front end for running the node in a terminal: the settings file is the
// one named on the command line, and every log line goes to standard error.
// Kept in its header because the executable is built from main.cpp alone.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/AppHost.h"
#include "core/EventLog.h"

class TerminalHost : public AppHost {
public:
    // When standard error is the journal (systemd says so in JOURNAL_STREAM,
    // "device:inode" of the stream), each line starts with its priority.
    explicit TerminalHost(std::string settingsFile)
        : settingsPath(std::move(settingsFile)), toJournal(stderrIsJournal())
    {
    }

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
        // Errors at priority 3, everything else informational (6).
        const char* priority = !toJournal ? "" : type == LogType::Error ? "<3>" : "<6>";
        // One call per line, so lines of different threads never interleave.
        if (tag[0])
            std::fprintf(stderr, "%s[%s] %s\n", priority, tag, shown);
        else
            std::fprintf(stderr, "%s%s\n", priority, shown);
    }

private:
    static bool stderrIsJournal()
    {
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (!stream) return false;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
        struct stat info {};
        if (::fstat(STDERR_FILENO, &info) != 0) return false;
        return info.st_dev == device && info.st_ino == inode;
    }

    std::string settingsPath;
    bool toJournal;
};
