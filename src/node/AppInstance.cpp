#include "node/AppInstance.h"

#include "core/AppHost.h"
#include "core/HostAddr.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "formats/TextEncoding.h"
#include "node/Node.h"
#include "settings/SettingsApply.h"

void useFreshNetworkSettings(NodeSettings& settings)
{
    // Hits and queries cross a connection in milliseconds, not seconds a hop.
    settings.serventBandwidth = freshServentBandwidth;
    // Room for several downstream relays of a 128 kbit/s channel: a node that
    // can feed only one makes the network a chain.
    settings.maxBitrate = freshMaxBitrate;
}

AppInstance::AppInstance(AppHost& frontEnd) : host(frontEnd) {}
AppInstance::~AppInstance()
{
    // The node's switches go with it: threads of no node log through the
    // built-in switches again, not through freed ones.
    if (running) setProcessLogGate(nullptr);
}

void AppInstance::applySetting(const char* key, int32_t value)
{
    if (const Setting* s = settingForFileKey(key))
        applySettingNumber(*s, running->context().settingsObjects(), value, SettingSource::frontEnd, &running->context());
}

void AppInstance::applySetting(const char* key, const char* text)
{
    if (const Setting* s = settingForFileKey(key))
        applySettingText(*s, running->context().settingsObjects(), text, SettingSource::frontEnd, &running->context());
}

bool AppInstance::init()
{
    std::unique_ptr<SystemServices> platform = createPlatformServices();
    if (!platform) return false;
    // Channel names and titles arrive in any encoding; pages show them in Shift_JIS.
    setLocalCharsetConverter(toLocalCharset);
    setLogServices(platform.get());
    setLogHost(&host);

    running = std::make_unique<Node>(std::move(platform), host);
    // Threads of no node of their own (the front end's, the signal handling)
    // log through the running node's switches.
    setProcessLogGate(&running->settings.logGate);
    // Reading a file clears the switches first, so this reaches only a file
    // written fresh from the values in memory.
    running->settings.setLogMask(freshSettingsLogMask());
    useFreshNetworkSettings(running->settings);
    if (const char* path = host.getSettingsPath()) running->loadSettings(path);
    // A port that is no port is the operator's to mend: the node does not start on a guess.
    if (!running->startRefusal().empty()) return false;
    return running->start();
}

void AppInstance::setAutoConnect(bool flag)
{
    applySetting("autoConnect", flag);
    running->state.wakeMaintenance();
}
bool AppInstance::getAutoConnect() { return running->settings.autoConnect; }

void AppInstance::setActive(bool flag)
{
    applySetting("autoConnect", flag);
    applySetting("autoServe", flag);
    running->state.wakeMaintenance();
}

bool AppInstance::getActive() { return running->settings.autoConnect && running->settings.autoServe; }

int32_t AppInstance::getMaxBitrate() { return running->settings.maxBitrate; }
void AppInstance::setMaxBitrate(int32_t kbits) { applySetting("maxBitrate", kbits); }

void AppInstance::setServerPort(uint16_t port) { applySetting("serverPort", port); }

uint16_t AppInstance::getServerPort() { return running->state.ownHost().port; }

void AppInstance::setPassword(const char* text) { applySetting("password", text); }
FixedString AppInstance::getPassword() { return running->settings.password.get(); }

bool AppInstance::saveSettings() { return running && running->saveSettings(); }

std::string AppInstance::startRefusal() const { return running ? running->startRefusal() : std::string(); }

void AppInstance::openLocalPage(const char* path) { running->sys.openLocalPage(path, running->state.ownHost().port); }

void AppInstance::setNotifyMask(uint32_t mask) { running->settings.notifyMask = mask; }
uint32_t AppInstance::getNotifyMask() { return running->settings.notifyMask; }
