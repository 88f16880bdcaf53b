#pragma once
// What the desktop core asks of the window system: the tray icon, balloons,
// the log list and the settings controls. The GTK front end implements it; the
// tests record the calls. Every call may come from any thread: an
// implementation hands the work to its own loop.

#include <string>

class DesktopView {
public:
    enum class TrayIcon { Normal, UpgradeNotice };

    virtual ~DesktopView() = default;
    virtual void showBalloon(const std::string& title, const std::string& text) = 0;
    virtual void clearBalloon() = 0;
    virtual void setTrayIcon(TrayIcon icon) = 0;
    virtual void setTrayTip(const std::string& tip) = 0;
    virtual void addLogLine(const std::string& line) = 0;
    virtual void settingsChanged() = 0;
};
