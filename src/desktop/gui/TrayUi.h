#pragma once
// The tray program's visible side: the tray icon with its two menus, the
// balloons and, through MainDialog, the main dialog. Implements the view the
// desktop core talks to; every call from the core is moved onto the GTK thread.
//
// Where a StatusNotifier host runs (most desktops) the icon goes through the
// indicator library, which has one menu: the channel menu is then its first
// submenu. Elsewhere a classic XEmbed tray icon keeps the two buttons apart:
// the left one lists the channels, the right one holds the main menu.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ChannelMenu.h"
#include "desktop/DesktopView.h"

class DesktopCore;
class MainDialog;

class TrayUi : public DesktopView {
public:
    TrayUi();
    ~TrayUi() override;

    // Once the core runs: builds the icon and the menus.
    void attach(DesktopCore& core);
    void removeIcon();
    void showMainDialog();
    void showAbout();

    // DesktopView
    void showBalloon(const std::string& title, const std::string& text) override;
    void clearBalloon() override;
    void setTrayIcon(TrayIcon icon) override;
    void setTrayTip(const std::string& tip) override;
    void addLogLine(const std::string& line) override;
    void settingsChanged() override;

private:
    static bool statusNotifierHostRuns();
    GtkWidget* buildMainMenu();
    void rebuildChannelMenu(GtkWidget* menu, bool withFixedItems);
    // One channel's item and its submenu (play, site, information).
    void addChannelEntry(GtkWidget* menu, std::vector<ChannelMenuEntry>& group, size_t i, bool own);
    void openMenu(bool leftButton, guint button, guint32 time);
    // Shows the upgrade prompt when it is due; true when it did.
    bool upgradePrompted();
    void tickNotifyItems();

    static void onActivate(GtkStatusIcon*, gpointer self);
    static void onPopup(GtkStatusIcon*, guint button, guint32 time, gpointer self);

    DesktopCore* core = nullptr;
    GtkStatusIcon* statusIcon = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* mainMenu = nullptr;
    GtkWidget* channelMenu = nullptr;       // the left-button menu, or the indicator's submenu
    GtkWidget* notifyItems[3] = {};
    NotifyNotification* balloon = nullptr;
    std::unique_ptr<MainDialog> dialog;
    std::vector<ChannelMenuEntry> menuEntries;  // what the channel menu's commands stand for
    std::vector<ChannelMenuEntry> ownEntries;   // its group of this node's own channels
    bool menuOpen = true;  // true while no menu is shown
    bool ownIcon = false;
    bool ticking = false;  // the notification items are being set from the mask
};
