#include "node/AppInstance.h"

#include <atomic>
#include <cstdlib>

#include "channel/ChannelManager.h"
#include "core/FixedString.h"
#include "core/Services.h"
#include "core/SystemServices.h"
#include "formats/TextEncoding.h"
#include "node/MaintenanceThreads.h"
#include "settings/ServentManager.h"
#include "settings/Settings.h"
#include "servent/ServentTable.h"
#include "servent/Servents.h"

namespace {
std::atomic<AppInstance*> currentInstance{nullptr};
}  // namespace

AppInstance& appInstance()
{
    AppInstance* instance = currentInstance.load(std::memory_order_acquire);
    if (!instance) std::abort();
    return *instance;
}

bool hasAppInstance() { return currentInstance.load(std::memory_order_acquire) != nullptr; }
void installAppInstance(AppInstance* instance) { currentInstance.store(instance, std::memory_order_release); }

AppInstance::AppInstance() = default;
AppInstance::~AppInstance() = default;

bool AppInstance::init()
{
    installAppInstance(this);

    platformServices = createPlatformServices();
    if (!platformServices) return false;
    installServices(platformServices.get());
    // Channel names and titles arrive in any encoding; pages show them in Shift_JIS.
    setLocalCharsetConverter(toLocalCharset);

    serventManager = std::make_unique<ServentManager>();
    installServentManager(serventManager.get());
    serventTable = std::make_unique<ServentTable>();
    installServents(serventTable.get());

    channelManager = std::make_unique<ChannelManager>();
    installChannelManager(channelManager.get());

    if (hasAppHost())
        if (const char* path = appHost().getSettingsPath()) loadOrCreateSettings(path);

    maintenance = std::make_unique<MaintenanceThreads>();
    return maintenance->start();
}

void AppInstance::setAutoConnect(bool flag) { servMgr().autoConnect = flag; }
bool AppInstance::getAutoConnect() { return servMgr().autoConnect; }

void AppInstance::setActive(bool flag)
{
    servMgr().autoConnect = flag;
    servMgr().autoServe = flag;
}

bool AppInstance::getActive() { return servMgr().autoConnect && servMgr().autoServe; }

int32_t AppInstance::getMaxBitrate() { return servMgr().maxBitrate; }
void AppInstance::setMaxBitrate(int32_t kbits) { servMgr().maxBitrate = kbits; }

void AppInstance::setServerPort(uint16_t port)
{
    servMgr().serverPort = port;
    servMgr().restartServers = true;
}

uint16_t AppInstance::getServerPort() { return servMgr().ownHost().port; }

void AppInstance::setPassword(const char* text) { copySetting(servMgr().password, text); }
const char* AppInstance::getPassword() { return servMgr().password; }

bool AppInstance::saveSettings()
{
    if (!hasAppHost()) return false;
    const char* path = appHost().getSettingsPath();
    return path && ::saveSettings(path);
}

void AppInstance::openLocalPage(const char* path) { services().openLocalPage(path, servMgr().ownHost().port); }

void AppInstance::setNotifyMask(uint32_t mask) { servMgr().notifyMask = mask; }
uint32_t AppInstance::getNotifyMask() { return servMgr().notifyMask; }
