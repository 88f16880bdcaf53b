// velmoray: runs the node in the foreground until SIGINT or SIGTERM, or until
// the admin interface shuts it down. The settings are saved on the way out.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/TerminalHost.h"
#include "core/Log.h"
#include "core/Version.h"
#include "node/AppInstance.h"
#include "platform/LinuxServices.h"

namespace {

constexpr const char* defaultSettingsFile = "velmoray.ini";

void printUsage(FILE* out)
{
    std::fprintf(out,
                 "%s\n"
                 "usage: velmoray [-inifile PATH]\n"
                 "       velmoray --help | --version\n"
                 "\n"
                 "Runs the node in the foreground; log lines go to standard error.\n"
                 "  -inifile PATH  settings file (default %s in the working directory)\n"
                 "SIGINT or SIGTERM saves the settings and ends the node.\n",
                 velmorayAgent, defaultSettingsFile);
}

// A shutdown asked for from inside the node (the admin interface) reaches the
// main thread as this signal, next to the two that end a terminal program.
constexpr int exitRequestSignal = SIGUSR1;

class TerminalApp : public AppInstance {
public:
    using AppInstance::AppInstance;

    std::unique_ptr<SystemServices> createPlatformServices() override
    {
        auto platform = std::make_unique<LinuxServices>();
        platform->setExitHandler([] { ::kill(::getpid(), exitRequestSignal); });
        return platform;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::string settingsFile = defaultSettingsFile;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("%s\n", velmorayAgent);
            return 0;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            printUsage(stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "-inifile") && i + 1 < argc) {
            settingsFile = argv[++i];
            continue;
        }
        printUsage(stderr);
        return 2;
    }

    // Blocked before any thread exists, so every thread inherits the mask and
    // only the wait below receives these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, exitRequestSignal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that goes away must never end the process.
    signal(SIGPIPE, SIG_IGN);

    // Both live until the process ends: main never returns once the node runs,
    // and the node's threads are never stopped.
    TerminalHost host(settingsFile);
    setLogHost(&host);
    TerminalApp app(host);
    if (!app.init()) {
        std::fprintf(stderr, "velmoray: unable to start the node's threads\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    logMessage("%s running, settings in %s", velmorayAgent, settingsFile.c_str());

    int received = 0;
    sigwait(&stopSignals, &received);
    app.saveSettings();
    std::fflush(nullptr);
    // Threads are still running, so static destructors must not run under them.
    std::_Exit(0);
}
