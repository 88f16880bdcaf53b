// velmoray-desktop: the node as a tray program, one copy per user. A later
// copy hands its velmoray:// address (or "-kill") to the running one and ends.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Version.h"
#include "desktop/DesktopCore.h"
#include "desktop/DesktopOptions.h"
#include "desktop/InstanceControl.h"
#include "desktop/VelmorayLink.h"
#include "desktop/gui/GtkMain.h"
#include "desktop/gui/TrayUi.h"
#include "node/AppInstance.h"
#include "node/Node.h"
#include "platform/LinuxServices.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// What a later copy does with the copy that runs; gives the exit status.
int forwardToRunningCopy(const DesktopOptions& options, const std::string& directory)
{
    // This test comes first, so -kill wins over an address given with it. The answer is not looked
    // at: status 0 says only that the request was tried.
    if (options.killRunning) {
        sendControlRequest(directory, "QUIT");
        return 0;
    }
    // An address that is neither Play nor Page falls through both branches and ends with status 0,
    // having asked the running copy for nothing.
    const VelmorayLink link = VelmorayLink::parse(options.url);
    if (link.kind == VelmorayLink::Kind::Play) {
        sendControlRequest(directory, "PLAY " + link.request);
    } else if (link.kind == VelmorayLink::Kind::Page) {
        const std::string answer = sendControlRequest(directory, "PORT");
        // An answer of "PORT 8000" passes the five-character compare, and atoi reads 8000 from
        // offset 5. Any other answer gives 0, which the range test below turns into opening no
        // page.
        const int port = answer.compare(0, 5, "PORT ") == 0 ? std::atoi(answer.c_str() + 5) : 0;
        if (port > 0 && port < 65536) {
            LinuxServices opener;
            opener.setWindowAttached(true);
            opener.openLocalPage(link.request.c_str(), port);
        }
    }
    return 0;
}

// GLib calls this from the main loop and not inside the signal handler, so a GTK call is allowed
// here. Returning G_SOURCE_CONTINUE keeps the source installed for later signals.
gboolean quitOnSignal(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    const DesktopOptions options = parseDesktopOptions(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "velmoray-desktop: %s\nusage: velmoray-desktop [-inifile PATH] [-zen] [-multi] [-kill] [-url velmoray://...]\n",
                     options.error.c_str());
        return 2;
    }
    // Otherwise a write to a connection the other side has closed would end the whole process;
    // ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    // Every player and peer holds a handle: take all the handles the system allows.
    raiseOpenFileLimit();

    // Both are declared outside the block below: the lock must last as long as this copy runs, and
    // the control server needs the directory later. With -multi the directory stays empty and no
    // lock is taken.
    std::string directory;
    InstanceLock lock;
    if (!options.multiInstance) {
        std::string problem;
        directory = instanceDirectory(&problem);
        if (directory.empty()) {
            std::fprintf(stderr, "velmoray-desktop: %s\n", problem.c_str());
            return 1;
        }
        // A failed acquire means two things: with a problem text it is an error, without one
        // another copy holds the lock and gets this copy's request.
        if (!lock.acquire(directory, &problem)) {
            if (!problem.empty()) {
                std::fprintf(stderr, "velmoray-desktop: %s\n", problem.c_str());
                return 1;
            }
            return forwardToRunningCopy(options, directory);
        }
    }
    // This comes before GTK starts, as does the forwarding above, so neither needs a display to
    // open the tray on.
    if (options.killRunning) return 0;  // none runs

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "velmoray-desktop: no display to show the tray icon on\n");
        return 1;
    }

    TrayUi ui;
    // Both callbacks go through onMainThread because GTK calls belong on the thread that runs its
    // loop. The core keeps using ui, so ui is declared first.
    DesktopCore core(options, ui,
                     DesktopCore::Loop{[] { onMainThread([] { gtk_main_quit(); }); },
                                       [&ui] { onMainThread([&ui] { ui.showMainDialog(); }); }});
    if (!core.start()) {
        if (const std::string refusal = core.app().startRefusal(); !refusal.empty())
            std::fprintf(stderr, "velmoray-desktop: %s; the node does not start\n", refusal.c_str());
        else
            std::fprintf(stderr, "velmoray-desktop: unable to start the node's threads\n");
        return 1;
    }
    // Started only once the core runs, since its handler answers from the core. A failure here is
    // reported but not fatal: the node goes on without the socket.
    ControlServer control;
    if (!options.multiInstance &&
        !control.start(core.node().sys, directory, [&core](const std::string& request) {
            return core.answerControl(request);
        }))
        std::fprintf(stderr, "velmoray-desktop: no control socket in %s; later copies cannot reach this one\n",
                     directory.c_str());

    ui.attach(core);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    g_unix_signal_add(SIGHUP, quitOnSignal, nullptr);
    std::fprintf(stderr, "%s desktop: port %d, settings in %s\n", velmorayAgent,
                 int(core.node().state.ownHost().port), options.settingsPath.c_str());
    // This copy had no other to hand its address to, so it acts on it itself.
    if (!options.url.empty()) core.actOnStartUrl(options.url);

    gtk_main();

    // Requests from later copies are stopped before the icon goes and the settings are saved.
    control.stop();
    ui.removeIcon();
    core.saveSettings();
    // _Exit does not flush stdio buffers, so this must come before it.
    std::fflush(nullptr);
    // The node's threads still run, so static destructors must not run under them.
    std::_Exit(0);
}
