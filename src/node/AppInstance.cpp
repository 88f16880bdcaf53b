#include "node/AppInstance.h"

#include <atomic>

#include "core/AppHost.h"
#include "core/HostAddr.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "formats/TextEncoding.h"
#include "node/Node.h"

namespace {

// The running program's settings, for the address checks of the core that ask
// whether names can be left to a proxy to resolve.
std::atomic<ServentManager*> runningSettings{nullptr};

bool runningProxyResolvesNames()
{
    ServentManager* m = runningSettings.load(std::memory_order_acquire);
    return m && m->proxyActive() && m->proxyResolvesNames();
}

}  // namespace

void useFreshNetworkSettings(ServentManager& settings)
{
    // Hits and queries cross a connection in milliseconds, not seconds a hop.
    settings.serventBandwidth = freshServentBandwidth;
    // Room for several downstream relays of a 128 kbit/s channel: a node that
    // can feed only one makes the network a chain.
    settings.maxBitrate = freshMaxBitrate;
}

AppInstance::AppInstance(AppHost& frontEnd) : host(frontEnd) {}
AppInstance::~AppInstance() = default;

bool AppInstance::init()
{
    std::unique_ptr<SystemServices> platform = createPlatformServices();
    if (!platform) return false;
    // Channel names and titles arrive in any encoding; pages show them in Shift_JIS.
    setLocalCharsetConverter(toLocalCharset);
    setLogServices(platform.get());
    setLogHost(&host);

    running = std::make_unique<Node>(std::move(platform), host);
    runningSettings.store(&running->settings, std::memory_order_release);
    setProxyCanResolveHook(runningProxyResolvesNames);
    // Reading a file clears the switches first, so this reaches only a file
    // written fresh from the values in memory.
    running->settings.setLogMask(freshSettingsLogMask());
    useFreshNetworkSettings(running->settings);
    if (const char* path = host.getSettingsPath()) running->loadSettings(path);
    return running->start();
}

void AppInstance::setAutoConnect(bool flag)
{
    running->settings.autoConnect = flag;
    running->settings.wakeMaintenance();
}
bool AppInstance::getAutoConnect() { return running->settings.autoConnect; }

void AppInstance::setActive(bool flag)
{
    running->settings.autoConnect = flag;
    running->settings.autoServe = flag;
    running->settings.wakeMaintenance();
}

bool AppInstance::getActive() { return running->settings.autoConnect && running->settings.autoServe; }

int32_t AppInstance::getMaxBitrate() { return running->settings.maxBitrate; }
void AppInstance::setMaxBitrate(int32_t kbits) { running->settings.maxBitrate = kbits; }

void AppInstance::setServerPort(uint16_t port)
{
    running->settings.serverPort = port;
    running->settings.restartServers = true;
    running->settings.wakeMaintenance();
}

uint16_t AppInstance::getServerPort() { return running->settings.ownHost().port; }

void AppInstance::setPassword(const char* text) { copySetting(running->settings.password, text); }
const char* AppInstance::getPassword() { return running->settings.password; }

bool AppInstance::saveSettings() { return running && running->saveSettings(); }

void AppInstance::openLocalPage(const char* path) { running->sys.openLocalPage(path, running->settings.ownHost().port); }

void AppInstance::setNotifyMask(uint32_t mask) { running->settings.notifyMask = mask; }
uint32_t AppInstance::getNotifyMask() { return running->settings.notifyMask; }
