#pragma once
// A desktop view that records what the core asks of it, for the tests.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/DesktopView.h"

class RecordingView : public DesktopView {
public:
    void showBalloon(const std::string& title, const std::string& text) override
    {
        add("balloon:" + title + "|" + text);
    }
    void clearBalloon() override { add("clear"); }
    void setTrayIcon(TrayIcon icon) override { add(icon == TrayIcon::UpgradeNotice ? "icon:upgrade" : "icon:normal"); }
    void setTrayTip(const std::string& tip) override { add("tip:" + tip); }
    void addLogLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(line);
    }
    void settingsChanged() override { add("settings"); }

    std::vector<std::string> takeCalls()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> logLines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }

private:
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> log;
};
