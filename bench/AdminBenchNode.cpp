// bench_admin_node: the node started the way the velmoray executable starts
// it, with every channel slot and every hit list filled, so the admin pages and
// the XML report are measured at their largest. Serves until SIGINT or SIGTERM.
// The settings are never saved: the figures must not depend on a file left over.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/TerminalHost.h"
#include "channel/ChannelHit.h"
#include "channel/ChannelInfo.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/Version.h"
#include "node/AppInstance.h"
#include "node/Node.h"
#include "platform/LinuxServices.h"

namespace {

class BenchApp : public AppInstance {
public:
    using AppInstance::AppInstance;

    std::unique_ptr<SystemServices> createPlatformServices() override
    {
        auto platform = std::make_unique<LinuxServices>();
        platform->setExitHandler([] { ::kill(::getpid(), SIGTERM); });
        return platform;
    }
};

void setText(FixedString& field, const char* format, int n)
{
    char text[FixedString::capacity + 1];
    std::snprintf(text, sizeof text, format, n);
    field.set(text, StringKind::Plain);
}

// Texts of typical length, with characters the pages and the report must escape.
void describe(SystemServices& sys, ChannelInfo& info, const char* kind, int n)
{
    info.init();
    info.id.generate(sys);
    char name[96];
    std::snprintf(name, sizeof name, "%s channel %d <live & \"loud\">", kind, n);
    info.name.set(name, StringKind::Plain);
    setText(info.genre, "Genre %d", n % 12);
    setText(info.desc, "A benchmark channel, number %d, with a description of ordinary length", n);
    setText(info.url, "http://www.example.com/channel/%d", n);
    setText(info.comment, "Broadcast message %d", n);
    setText(info.track.title, "Track title %d", n);
    setText(info.track.artist, "Artist %d", n);
    setText(info.track.album, "Album %d", n);
    setText(info.track.genre, "Genre %d", n % 12);
    setText(info.track.contact, "http://www.example.com/track/%d", n);
    info.bitrate = 128;
    info.contentType = ContentType::MP3;
}

int fillChannels(ChannelManager& cm, uint32_t now)
{
    int filled = 0;
    for (int i = 0; i < ChannelManager::channelSlots; ++i) {
        ChannelInfo info;
        describe(cm.sys, info, "Local", i + 1);
        Channel* ch = cm.newChannel(info);
        if (!ch) break;
        // Shown as a live broadcast; no thread reads it, so nothing resets it.
        ch->info.playStartTime = now - uint32_t(60 * (i + 1));
        ch->info.playing = 1;
        ch->listeners = i % 4;
        ch->relays = i % 3;
        ch->role.store(ChannelRole::BROADCAST, std::memory_order_release);
        ch->setStatus(ChannelStatus::BROADCAST);
        ++filled;
    }
    return filled;
}

int fillHitLists(ChannelManager& cm, uint32_t now)
{
    int stored = 0;
    for (int l = 0; l < HitListTable::size; ++l) {
        ChannelInfo info;
        describe(cm.sys, info, "Found", l + 1);
        info.playStartTime = now - 3600;
        for (int h = 0; h < HitList::maxHits; ++h) {
            ChannelHit hit;
            hit.init();
            // Loopback addresses: nothing is ever sent to them, and if it were
            // it would stay on this machine.
            hit.host = HostAddr(0x7F010000u | uint32_t(l) << 8 | uint32_t(h + 1), uint16_t(7144 + h % 4));
            hit.listeners = h % 7;
            hit.firewalled = uint8_t(h % 5 == 0);
            hit.busy = uint8_t(h % 11 == 0);
            hit.stable = uint8_t(h % 2);
            hit.hops = uint32_t(1 + h % 7);
            hit.skips = uint32_t(h % 3);
            hit.uptime = uint32_t(600 + 17 * h);
            hit.index = uint32_t(h + 1);
            hit.setAgent(velmorayAgent);
            hit.hitPacketId.generate(cm.sys);
            if (cm.storeHit(info, hit)) ++stored;
        }
    }
    return stored;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string settingsFile;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-inifile") && i + 1 < argc) {
            settingsFile = argv[++i];
            continue;
        }
        std::fprintf(stderr, "usage: bench_admin_node -inifile PATH\n");
        return 2;
    }
    if (settingsFile.empty()) {
        std::fprintf(stderr, "usage: bench_admin_node -inifile PATH\n");
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TerminalHost host(settingsFile);
    setLogHost(&host);
    BenchApp app(host);
    if (!app.init()) {
        std::fprintf(stderr, "bench_admin_node: unable to start the node's threads\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    ChannelManager& cm = app.node()->channels;
    // The hits must outlive the run however long it takes.
    cm.deadHitAge = 1000000;

    uint32_t now = cm.sys.getTime();
    int channels = fillChannels(cm, now);
    int hits = fillHitLists(cm, now);
    int lists = cm.hitLists().countHitLists();
    // One line on standard output that the script waits for.
    std::printf("filled channels=%d hitlists=%d hits=%d\n", channels, lists, hits);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    std::fflush(nullptr);
    std::_Exit(0);
}
