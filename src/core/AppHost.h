#pragma once
// The callbacks through which the core talks back to whatever front end runs it
// (a terminal, or the desktop program). Every callback has a harmless default.

#include "core/EventLog.h"

class HitList;
class ChannelInfo;

class AppHost {
public:
    virtual ~AppHost() = default;

    // The virtual slots, in order.
    virtual const char* getSettingsPath() { return nullptr; }
    virtual void showLogLine(LogType, const char*) {}
    virtual void onHitListAdded(HitList*) {}
    virtual void onHitListRemoved(HitList*) {}
    virtual void spareNotification1() {}
    virtual void spareNotification2() {}
    virtual const char* clientOsName() { return "Linux"; }
    virtual void onSettingsChanged() {}
    virtual void onNotify(int, const char*) {}
    virtual void onChannelStarted(ChannelInfo*) {}
    virtual void onChannelStopped(ChannelInfo*) {}
    virtual void onChannelUpdated(ChannelInfo*) {}
};
