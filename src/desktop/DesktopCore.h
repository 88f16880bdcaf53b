#pragma once
// The desktop program's core: the node it runs in process, the front-end
// callbacks the node calls, and every action of the tray menus and dialogs
// that does not depend on the toolkit. The GTK front end draws what this
// gives and calls these actions; the tests drive it without a display.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AppHost.h"
#include "core/ThreadRecord.h"
#include "core/UniqueId.h"
#include "desktop/DesktopOptions.h"
#include "desktop/DesktopView.h"
#include "desktop/Notices.h"

class AppInstance;
class Channel;
class Node;
class SystemServices;

// One line of a list of the main dialog and what it stands for.
struct ListLine {
    std::string text;  // UTF-8
    int32_t slot = -1;  // the servent or channel slot
    UniqueId id;        // the channel or hit list
};

// The web addresses the tray menus and dialogs open. Deployment values: the
// defaults are placeholders on a reserved example domain; the [Desktop]
// section of "velmoray-links.ini" beside the settings file replaces them (a
// file of its own, because the node rewrites its settings file whole).
struct DesktopLinks {
    std::string help = "http://www.example.com/velmoray/help";
    std::string communityName = "Velmoray ｺﾐｭﾆﾃｨ";
    std::string community = "http://www.example.com/velmoray/community";
    std::string guide = "http://www.example.com/velmoray/guide";
    std::string yellowPages = "http://yp.example.com/";
    std::string portalName = "ﾎﾟｰﾀﾙ";
    std::string portal = "http://portal.example.com/";
    std::string maker = "http://www.example.com/velmoray/";

    static constexpr const char* fileName = "velmoray-links.ini";
    // Reads the [Desktop] section of the file beside the settings file; keys
    // missing keep their value.
    void read(const std::string& settingsPath);
};

class DesktopCore : public AppHost {
public:
    // The front end's ways of ending its loop and showing its main dialog.
    struct Loop {
        std::function<void()> quit;
        std::function<void()> showDialog;
    };

    static constexpr const char* connectingText = "ﾁｬﾝﾈﾙに接続中です。しばらくお待ちください";
    static constexpr int32_t playPrefetch = 10;
    static constexpr int32_t playRequestSlots = 4;

    DesktopCore(DesktopOptions options, DesktopView& view, Loop loop);
    ~DesktopCore() override;

    // Builds the node (with services made by makeServices, the Linux services
    // when none is given), loads the settings and starts its threads.
    bool start(std::function<std::unique_ptr<SystemServices>()> makeServices = {});
    Node& node() const;
    AppInstance& app() const { return *instance; }

    // A request from a later copy on the control socket; gives the answer.
    std::string answerControl(const std::string& request);
    // The "-url" address this copy was started with.
    void actOnStartUrl(const std::string& url);

    // ---- Actions ----------------------------------------------------------------
    // Plays a channel on a thread of its own: the connecting balloon, the node's
    // own channel or a relay found on the network, then the player.
    bool playById(const UniqueId& id, bool keep);
    // A forwarded velmoray://pls/ request: "<id>[?ip=...]".
    void forwardedPlay(const std::string& text);
    void openPage(const char* path);
    void openLink(const char* url);
    // Flips a bit of the notification mask and saves; gives whether it is now set.
    bool toggleNotifyBit(uint32_t bit);
    bool saveSettings();

    // The main dialog.
    void setServing(bool on, const std::string& port, const std::string& password, const std::string& forceIP);
    void setConnecting(bool on, const std::string& lookupHost);
    void setDjMessage(bool on, const std::string& text);
    void setLogBit(uint32_t bit, bool on);
    void setPauseLog(bool on);
    // The names of the messages the dialog may show; empty when the action was done.
    std::string relaySearchResult(const UniqueId& id);
    void search(const std::string& text);
    void playChannel(int32_t slot);
    void playAll();
    std::string openBroadcastPage();
    void bumpChannel(int32_t slot);
    void stopChannel(int32_t slot);
    void disconnect(int32_t slot);

    std::vector<ListLine> connectionLines() const;
    std::vector<ListLine> channelLines() const;
    // Null when the search list need not be refreshed (first pass: refresh).
    bool searchListDue(bool firstPass) const;
    std::vector<ListLine> searchLines() const;
    std::string firewallText() const;

    Notices& notices() { return notes; }
    const DesktopLinks& links() const { return webLinks; }
    // The download address a peer announced; empty when none.
    std::string downloadUrl() const;
    // Whether a tray click now shows the upgrade prompt instead of a menu: after
    // an upgrade notice, with a download address, at most once an hour. A true
    // answer counts as the prompt shown.
    bool upgradePromptDue();
    static constexpr uint32_t upgradePromptEvery = 3600;
    uint32_t notifyMask() const;

    // ---- AppHost ------------------------------------------------------------------
    const char* getSettingsPath() override { return options.settingsPath.c_str(); }
    void showLogLine(LogType type, const char* text) override;
    const char* clientOsName() override { return "Linux-Dynamic"; }
    void onSettingsChanged() override { view.settingsChanged(); }
    void onNotify(int type, const char* text) override;
    void onChannelStarted(ChannelInfo* info) override;
    void onChannelStopped(ChannelInfo* info) override;
    void onChannelUpdated(ChannelInfo* info) override;

private:
    struct PlayRequest {
        ThreadRecord thread;
        DesktopCore* core = nullptr;
        UniqueId id;
        bool keep = false;
        std::atomic<bool> busy{false};
    };
    static int runPlayRequest(ThreadRecord* record);
    void play(const UniqueId& id, bool keep);

    DesktopOptions options;
    DesktopView& view;
    Loop loop;
    Notices notes;
    DesktopLinks webLinks;
    std::unique_ptr<AppInstance> instance;
    AppHost* previousLogHost = nullptr;
    uint32_t lastUpgradePrompt = 0;
    std::array<PlayRequest, playRequestSlots> playRequests;
};
