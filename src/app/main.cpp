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

#include "app/ServiceNotify.h"
#include "app/TerminalHost.h"
#include "core/Log.h"
#include "core/Version.h"
#include "node/AppInstance.h"
#include "node/MaintenanceThreads.h"
#include "node/Node.h"
#include "platform/LinuxServices.h"
#include "servent/Servent.h"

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
                 "SIGINT or SIGTERM saves the settings and ends the node; SIGHUP reads the\n"
                 "settings file again.\n",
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

    // Run without a window, errors are all an operator sees of a fault, so a
    // new settings file has them switched on.
    uint32_t freshSettingsLogMask() override { return LogSwitches::errorsBit; }
};

// Waits (a few seconds at most) until both listeners listen on port and the
// port above it; false when either could not be brought up, for instance
// because the port is taken.
bool listenersUp(Node& node, int port)
{
    if (!node.settings.autoServe) return true;
    auto listening = [&node](int i, int on) {
        Servent* s = node.maintenance().listener(i);
        return s && s->status == Servent::statusListening && s->remoteHost().port == on;
    };
    for (int tries = 0; tries < 300; ++tries) {
        if (listening(0, port) && listening(1, port + 1)) return true;
        ::usleep(10000);
    }
    return false;
}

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
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that goes away must never end the process.
    signal(SIGPIPE, SIG_IGN);
    // Every player and peer holds a handle: take all the handles the system allows.
    raiseOpenFileLimit();

    // Both live until the process ends: main never returns once the node runs,
    // and the node's threads are never stopped.
    TerminalHost host(settingsFile);
    setLogHost(&host);
    TerminalApp app(host);
    if (!app.init()) {
        if (const std::string refusal = app.startRefusal(); !refusal.empty())
            std::fprintf(stderr, "velmoray: %s; the node does not start\n", refusal.c_str());
        else
            std::fprintf(stderr, "velmoray: unable to start the node's threads\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    Node& node = *app.node();
    int port = node.state.ownHost().port;
    if (!listenersUp(node, port)) {
        std::fprintf(stderr, "velmoray: unable to listen on ports %d and %d (taken by another program?)\n", port,
                     port + 1);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    logMessage("%s listening on ports %d and %d, admin pages at http://localhost:%d/admin, settings in %s",
               velmorayAgent, port, port + 1, port, settingsFile.c_str());
    notifyServiceManager("READY=1\nSTATUS=Listening");

    int received = 0;
    while (sigwait(&stopSignals, &received) == 0 && received == SIGHUP) {
        notifyServiceManager("RELOADING=1");
        if (node.reloadSettings())
            logMessage("Settings read again from %s", settingsFile.c_str());
        else
            logMessage("Unable to read settings from %s", settingsFile.c_str());
        // Moved ports are named once the listeners are up on them.
        if (const int moved = node.state.ownHost().port; moved != port) {
            port = moved;
            if (listenersUp(node, port))
                logMessage("Listening on ports %d and %d now, admin pages at http://localhost:%d/admin", port,
                           port + 1, port);
            else
                logErrorMessage("Unable to listen on ports %d and %d (taken by another program?)", port, port + 1);
        }
        notifyServiceManager("READY=1");
    }
    notifyServiceManager("STOPPING=1");
    app.saveSettings();
    std::fflush(nullptr);
    // Threads are still running, so static destructors must not run under them.
    std::_Exit(0);
}
