#pragma once
// The application instance: the one object a front end holds. init builds the
// node on the platform's system services, loads the settings file the front
// end names and starts the maintenance threads; the accessors are what a
// front end changes while the node runs, each applied as the settings form
// applies it.
//
// The node lives until the process ends; nothing is torn down while threads
// may still use it.

#include <cstdint>
#include <memory>
#include <string>

#include "core/FixedString.h"

class AppHost;
class Node;
class NodeSettings;
class SystemServices;

// The network settings a node starts from before its settings file is read,
// so a file written fresh gets them while a file that names a value keeps it:
// the shipped per-connection bandwidth (1000 bit/s) made a hit take seconds
// per hop, and the shipped upload limit (128 kbit/s) let a node feed just one
// downstream relay of a 128 kbit/s channel.
inline constexpr int32_t freshServentBandwidth = 100000;  // bits per second
inline constexpr int32_t freshMaxBitrate = 640;           // kbit/s
void useFreshNetworkSettings(NodeSettings& settings);

class AppInstance {
public:
    explicit AppInstance(AppHost& host);
    virtual ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // The virtual slots, in order.
    // Start-up; true when the three maintenance threads run.
    virtual bool init();
    // Why init refused to start the node (a bad port in the settings file, with
    // its line); empty when it did not.
    std::string startRefusal() const;
    virtual void setAutoConnect(bool flag);
    virtual bool getAutoConnect();
    virtual void setActive(bool flag);  // both autoConnect and autoServe
    virtual bool getActive();
    virtual int32_t getMaxBitrate();
    virtual void setMaxBitrate(int32_t kbits);
    virtual void setServerPort(uint16_t port);  // the listeners restart on the new port
    virtual uint16_t getServerPort();
    virtual void setPassword(const char* text);
    virtual FixedString getPassword();  // a copy
    // One setting by its settings-file key, changed as the admin form changes
    // it (a new port moves the listeners); an unknown key changes nothing.
    void applySetting(const char* key, int32_t value);
    void applySetting(const char* key, const char* text);
    // Writes the settings to the file the front end names; false without one.
    virtual bool saveSettings();
    virtual void openLocalPage(const char* path);
    virtual void setNotifyMask(uint32_t mask);
    virtual uint32_t getNotifyMask();
    // Supplied by the front end: the platform's system services.
    virtual std::unique_ptr<SystemServices> createPlatformServices() = 0;
    // The log switches a settings file gets when init has to create it (none
    // by default); a file that exists keeps what it says.
    virtual uint32_t freshSettingsLogMask() { return 0; }

    // The node, once init has built it.
    Node* node() const { return running.get(); }

private:
    AppHost& host;
    std::unique_ptr<Node> running;
};
