/*
 * Builds the tray menus and turns clicks into calls on the desktop core, and turns the core's
 * notices into balloons, icon and tooltip changes. attach() must come first: it stores the core
 * pointer that the menu builders, openMenu() and both dialogs use. Menu commands are heap-held
 * closures tied to their items, and the channel menu is thrown away and rebuilt from fresh channel
 * lists, which the closures then index. Calls arriving through the view interface copy their
 * arguments and do their work inside onMainThread(). Two flags guard against re-entry: one keeps a
 * second menu or prompt from opening, the other keeps programmatic ticks from counting as clicks.
 */
#include "desktop/gui/TrayUi.h"

#include <gio/gio.h>

#include <algorithm>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/SystemServices.h"
#include "core/Version.h"
#include "desktop/DesktopCore.h"
#include "desktop/Notices.h"
#include "desktop/gui/ChannelInfoDialog.h"
#include "desktop/gui/GtkMain.h"
#include "desktop/gui/MainDialog.h"
#include "node/Node.h"

namespace {

using Action = std::function<void()>;

void runAction(GtkMenuItem*, gpointer data) { (*static_cast<Action*>(data))(); }

// Runs when GTK drops the signal closure, so an action lives as long as the connection on its menu
// item and is freed when the item is destroyed.
void deleteAction(gpointer data, GClosure*) { delete static_cast<Action*>(data); }

// An empty action connects no handler and leaves a plain label. The signal needs a C callback with
// one pointer, so the std::function is moved to the heap and travels as the user data.
GtkWidget* addItem(GtkWidget* menu, const char* label, Action action)
{
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    if (action) g_signal_connect_data(item, "activate", G_CALLBACK(runAction), new Action(std::move(action)), deleteAction, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

GtkWidget* addCheckItem(GtkWidget* menu, const char* label, Action action)
{
    GtkWidget* item = gtk_check_menu_item_new_with_label(label);
    if (action) g_signal_connect_data(item, "activate", G_CALLBACK(runAction), new Action(std::move(action)), deleteAction, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

GtkWidget* addSubmenu(GtkWidget* menu, const char* label)
{
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return sub;
}

// At the cursor, right-aligned: the menu's right edge at the cursor, above it
// when there is no room below.
void placeAtCursor(GtkMenu* menu, gint* x, gint* y, gboolean* pushIn, gpointer)
{
    // Example: with a work area of 1920 by 1040 at the origin, the cursor at (1900, 1030) and a
    // menu of 200 by 300, x becomes 1700. Since 1030 + 300 exceeds 1040, y becomes 730. Both are
    // clamped to the top left of the work area, so a menu larger than the room there starts at the
    // edge.
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, x, y);
    GtkRequisition size;
    gtk_widget_get_preferred_size(GTK_WIDGET(menu), nullptr, &size);
    GdkRectangle screen{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_point(display, *x, *y), &screen);
    *x = std::max(screen.x, *x - size.width);
    if (*y + size.height > screen.y + screen.height) *y = std::max(screen.y, *y - size.height);
    *pushIn = TRUE;
}

void addSeparator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

}  // namespace

// libnotify has to be initialised before the first notification is created, and showBalloon()
// creates it lazily later.
TrayUi::TrayUi() { notify_init("Velmoray"); }

TrayUi::~TrayUi()
{
    if (balloon) g_object_unref(balloon);
}

// Asks the bus daemon whether the watcher's name has an owner. No session bus, a failed call or no
// answer within 1000 ms all count as no, and attach() then takes the classic icon. The call blocks
// its thread while it waits.
bool TrayUi::statusNotifierHostRuns()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                  nullptr);
    gboolean runs = FALSE;
    if (owner) {
        g_variant_get(owner, "(b)", &runs);
        g_variant_unref(owner);
    }
    g_object_unref(bus);
    return runs;
}

void TrayUi::attach(DesktopCore& desktop)
{
    core = &desktop;
    // Needs core to be set already, and comes before the choice of icon because both branches use
    // the main menu.
    mainMenu = buildMainMenu();
    if (statusNotifierHostRuns()) {
        indicator = app_indicator_new("velmoray", "audio-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator, "Velmoray");
        // One menu only: the channels come first, rebuilt each time they are opened.
        GtkWidget* channels = gtk_menu_item_new_with_label("ﾁｬﾝﾈﾙ");
        channelMenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(channels), channelMenu);
        // Prepending reverses the order: the separator goes in first so that the channels item
        // lands above it, at the very top.
        gtk_menu_shell_prepend(GTK_MENU_SHELL(mainMenu), gtk_separator_menu_item_new());
        gtk_menu_shell_prepend(GTK_MENU_SHELL(mainMenu), channels);
        g_signal_connect_swapped(channels, "activate", G_CALLBACK(+[](TrayUi* self) {
                                     self->rebuildChannelMenu(self->channelMenu, true);
                                 }),
                                 this);
        // Gives the submenu its first contents before the menu is handed to the indicator; later
        // openings refill it through the handler above.
        rebuildChannelMenu(channelMenu, true);
        gtk_widget_show_all(mainMenu);
        app_indicator_set_menu(indicator, GTK_MENU(mainMenu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
        GdkPixbuf* icon = makeTrayIcon(false);
        statusIcon = gtk_status_icon_new_from_pixbuf(icon);
        // The status icon holds its own reference to the image, so the one from makeTrayIcon() can
        // be dropped.
        g_object_unref(icon);
        gtk_status_icon_set_title(statusIcon, "Velmoray");
        gtk_status_icon_set_name(statusIcon, "velmoray-desktop");
        gtk_status_icon_set_tooltip_text(statusIcon, "Velmoray");
        g_signal_connect(statusIcon, "activate", G_CALLBACK(onActivate), this);
        g_signal_connect(statusIcon, "popup-menu", G_CALLBACK(onPopup), this);
        channelMenu = gtk_menu_new();
        gtk_widget_show_all(mainMenu);
    }
    ownIcon = true;
    tickNotifyItems();
}

// Hides the icon without destroying it: the pointers stay set, so later icon or tooltip calls
// still have a valid object to work on.
void TrayUi::removeIcon()
{
    if (statusIcon) gtk_status_icon_set_visible(statusIcon, FALSE);
    if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    ownIcon = false;
}

GtkWidget* TrayUi::buildMainMenu()
{
    // The closures below capture c by reference, which binds to the core itself and not to this
    // local name, so they stay valid after the return as long as the core lives. Link addresses
    // are copied into the closures instead.
    DesktopCore& c = *core;
    const DesktopLinks& links = c.links();
    GtkWidget* menu = gtk_menu_new();
    addItem(menu, "Velmorayについて", [this] { showAbout(); });
    addItem(menu, "ｵﾝﾗｲﾝ ﾍﾙﾌﾟ", [&c, url = links.help] { c.openLink(url.c_str()); });
    addItem(menu, links.communityName.c_str(), [&c, url = links.community] { c.openLink(url.c_str()); });
    addItem(menu, "初心者向けVelmoray解説", [&c, url = links.guide] { c.openLink(url.c_str()); });
    addSeparator(menu);

    GtkWidget* popups = addSubmenu(menu, "ﾎﾟｯﾌﾟｱｯﾌﾟ ﾒｯｾｰｼﾞ");
    const std::pair<const char*, uint32_t> bits[] = {
        {"Velmoray", noticeNetworkMessage}, {"DJ ﾒｯｾｰｼﾞ", noticeBroadcaster}, {"ﾄﾗｯｸ情報", noticeTrack}};
    for (int i = 0; i < 3; ++i) {
        const uint32_t bit = bits[i].second;
        // The ticking test drops the activations that tickNotifyItems() causes; without it,
        // showing the mask would flip the very bits being shown.
        notifyItems[i] = addCheckItem(popups, bits[i].first, [this, bit] {
            if (!ticking) core->toggleNotifyBit(bit);
        });
    }
    // Fixed display: ticked, greyed out and without an action, so it takes no part in the
    // notification mask.
    GtkWidget* upgrade = addCheckItem(popups, "Upgrade Alerts", nullptr);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(upgrade), TRUE);
    gtk_widget_set_sensitive(upgrade, FALSE);

    GtkWidget* pages = addSubmenu(menu, "管理画面");
    const std::pair<const char*, const char*> pageItems[] = {
        {"情報", "admin?"},
        {"全ﾁｬﾝﾈﾙ表示", "admin?page=chans"},
        {"ﾘﾚｰﾁｬﾝﾈﾙ表示", "admin?page=mychans"},
        {"放送状況", "admin?page=broadcast"},
        {"接続状況", "admin?page=connections"},
        {"ﾛｸﾞ閲覧", "admin?page=viewlog"},
        {"設定", "admin?page=settings"},
    };
    // The init-capture copies the pointer out of the structured binding. It points to a string
    // literal, so it outlives the local table.
    for (auto [label, path] : pageItems) addItem(pages, label, [&c, path = path] { c.openPage(path); });
    addSeparator(menu);
    addItem(menu, "GUIを表示", [this] { showMainDialog(); });
    addSeparator(menu);
    addItem(menu, "設定を保存", [&c] { c.saveSettings(); });
    addSeparator(menu);
    // The submenu serves as the confirmation: the first entry ends the GTK loop, the second has an
    // empty action and merely closes the menu.
    GtkWidget* exit = addSubmenu(menu, "終了");
    addItem(exit, "はい", [] { gtk_main_quit(); });
    addItem(exit, "いいえ", [] {});
    return menu;
}

void TrayUi::tickNotifyItems()
{
    const uint32_t mask = core->notifyMask();
    // The order must match the table in buildMainMenu(), since notifyItems is filled by the same
    // index. With just noticeTrack set in the mask, the third item is ticked and the other two are
    // cleared.
    const uint32_t bits[3] = {noticeNetworkMessage, noticeBroadcaster, noticeTrack};
    // Setting a tick activates the item as a click would; that is no toggle.
    ticking = true;
    for (int i = 0; i < 3; ++i)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(notifyItems[i]), (mask & bits[i]) != 0);
    ticking = false;
}

// group must be one of the member vectors, not a temporary, because the information command keeps
// a reference to it and looks up the entry when clicked. i must be a valid index at the time of
// the call.
void TrayUi::addChannelEntry(GtkWidget* menu, std::vector<ChannelMenuEntry>& group, size_t i, bool own)
{
    const ChannelMenuEntry& entry = group[i];
    GtkWidget* item = entry.ticked ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                                   : gtk_menu_item_new_with_label(entry.label.c_str());
    if (entry.ticked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
    gtk_widget_set_sensitive(item, !entry.greyed);
    GtkWidget* sub = gtk_menu_new();
    const UniqueId id = entry.info.id;
    // Play holds the channel's id by value, so it does not depend on the entry still being in the
    // list.
    addItem(sub, "再生", [this, id] { core->playById(id, false); });
    if (entry.hasSite) {
        const std::string site = entry.info.url.recoded(StringKind::Plain).text();
        addItem(sub, "ｻｲﾄ", [this, site] { core->openLink(site.c_str()); });
    }
    // An own channel's information comes with its live details.
    addItem(sub, "情報", [this, &group, i, own] {
        // The bounds test covers a group that has become shorter since the item was made; the
        // click then does nothing.
        if (i < group.size()) ChannelInfoDialog::open(*core, group[i].info, own);
    });
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// Old items go before the entry lists are replaced, because their information commands refer to
// positions in those lists. Example: two own and three network channels with the fixed items give
// 2 + 1 + 3 + 1 + 2 = 9 items, separators included. With no channels at all, a single label stands
// in for both groups.
void TrayUi::rebuildChannelMenu(GtkWidget* menu, bool withFixedItems)
{
    // GTK returns a fresh list, so destroying the widgets does not disturb the walk; the list
    // cells still have to be freed here.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);

    // This node's own channels first, as a group of their own, then the network's.
    ownEntries = buildOwnChannelMenu(core->node().channels);
    menuEntries = buildChannelMenu(core->node().channels);
    if (ownEntries.empty() && menuEntries.empty()) addItem(menu, noChannelsLabel, nullptr);
    for (size_t i = 0; i < ownEntries.size(); ++i) addChannelEntry(menu, ownEntries, i, true);
    if (!ownEntries.empty() && !menuEntries.empty()) addSeparator(menu);
    for (size_t i = 0; i < menuEntries.size(); ++i) addChannelEntry(menu, menuEntries, i, false);
    if (withFixedItems) {
        addSeparator(menu);
        addItem(menu, "ﾁｬﾝﾈﾙ情報表示", [this] { core->openPage("admin?page=chans"); });
        addItem(menu, "ｲｴﾛｰ ﾍﾟｰｼﾞ", [this] { core->openLink(core->links().yellowPages.c_str()); });
    }
    gtk_widget_show_all(menu);
}

// Returns true whichever button was pressed: it reports that the prompt took the place of the
// menu, not that the user agreed. Cancelling or closing the box opens no link.
bool TrayUi::upgradePrompted()
{
    if (!core->upgradePromptDue()) return false;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL,
                                            "A newer version of Velmoray is available, press OK to upgrade.");
    gtk_window_set_title(GTK_WINDOW(box), "Velmoray");
    if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK) core->openLink(core->downloadUrl().c_str());
    gtk_widget_destroy(box);
    return true;
}

void TrayUi::openMenu(bool leftButton, guint button, guint32 time)
{
    if (!menuOpen) return;  // a click while a menu is shown does nothing
    // Cleared before the prompt, because gtk_dialog_run() keeps handling events and another click
    // on the icon could otherwise start a second prompt or menu. After a prompt it is set back by
    // hand, as no menu was shown that could send "deactivate".
    menuOpen = false;
    if (upgradePrompted()) {
        menuOpen = true;
        return;
    }
    GtkWidget* menu = mainMenu;
    if (leftButton) {
        // Each opening refreshes what is about to be shown: the left button rereads the channels,
        // the right one rereads the notification mask.
        rebuildChannelMenu(channelMenu, true);
        menu = channelMenu;
    } else {
        tickNotifyItems();
    }
    g_signal_connect_swapped(menu, "deactivate", G_CALLBACK(+[](TrayUi* self) { self->menuOpen = true; }), this);
    gtk_widget_show_all(menu);
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, placeAtCursor, nullptr, button, time);
}

void TrayUi::onActivate(GtkStatusIcon*, gpointer self)
{
    // The "activate" signal carries neither button nor time, so button 1 is filled in and the time
    // is taken from the event being handled.
    static_cast<TrayUi*>(self)->openMenu(true, 1, gtk_get_current_event_time());
}

void TrayUi::onPopup(GtkStatusIcon*, guint button, guint32 time, gpointer self)
{
    static_cast<TrayUi*>(self)->openMenu(false, button, time);
}

void TrayUi::showMainDialog()
{
    // One dialog exists at a time, and a repeated call brings the existing one forward. The close
    // callback goes through onMainThread() because reset() destroys the MainDialog, which also
    // owns the callback being run.
    if (!dialog) dialog = std::make_unique<MainDialog>(*core, [this] { onMainThread([this] { dialog.reset(); }); });
    dialog->present();
}

void TrayUi::showAbout()
{
    GtkWidget* box = gtk_dialog_new_with_buttons("About", nullptr, GTK_DIALOG_MODAL, "OK", GTK_RESPONSE_OK, nullptr);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(box));
    GdkPixbuf* icon = makeTrayIcon(false, 48);
    gtk_container_add(GTK_CONTAINER(area), gtk_image_new_from_pixbuf(icon));
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new(velmorayAgent));
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("Velmoray の開発者とその仲間たち"));
    GtkWidget* site = gtk_button_new_with_label(core->links().maker.c_str());
    // The button ends the dialog with a response different from OK, so the link is opened after
    // gtk_dialog_run() returns. OK or closing the window opens nothing.
    g_signal_connect_swapped(site, "clicked", G_CALLBACK(+[](GtkWidget* dialogBox) {
                                 gtk_dialog_response(GTK_DIALOG(dialogBox), GTK_RESPONSE_ACCEPT);
                             }),
                             box);
    gtk_container_add(GTK_CONTAINER(area), site);
    gtk_widget_show_all(box);
    if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_ACCEPT) core->openLink(core->links().maker.c_str());
    gtk_widget_destroy(box);
}

// Title and text are captured by value, since the caller's strings may be gone when the closure
// runs. One notification object is kept and updated, so a new balloon replaces the text of the
// previous one instead of adding another.
void TrayUi::showBalloon(const std::string& title, const std::string& text)
{
    onMainThread([this, title, text] {
        if (!balloon)
            balloon = notify_notification_new(title.c_str(), text.c_str(), nullptr);
        else
            notify_notification_update(balloon, title.c_str(), text.c_str(), nullptr);
        notify_notification_set_timeout(balloon, Notices::balloonMs);
        notify_notification_show(balloon, nullptr);
    });
}

void TrayUi::clearBalloon()
{
    onMainThread([this] {
        // Closes the balloon but keeps the object, which the next showBalloon() updates and shows
        // again.
        if (balloon) notify_notification_close(balloon, nullptr);
    });
}

void TrayUi::setTrayIcon(TrayIcon icon)
{
    onMainThread([this, icon] {
        // Applies to the classic icon alone; with an indicator, or before attach(), the call has
        // no effect.
        if (!statusIcon) return;
        GdkPixbuf* image = makeTrayIcon(icon == TrayIcon::UpgradeNotice);
        gtk_status_icon_set_from_pixbuf(statusIcon, image);
        g_object_unref(image);
    });
}

void TrayUi::setTrayTip(const std::string& tip)
{
    onMainThread([this, tip] {
        // attach() creates one of the two at most. The indicator takes the text as its title, in
        // place of a tooltip.
        if (statusIcon) gtk_status_icon_set_tooltip_text(statusIcon, tip.c_str());
        if (indicator) app_indicator_set_title(indicator, tip.c_str());
    });
}

void TrayUi::addLogLine(const std::string& line)
{
    onMainThread([this, line] {
        // Tested inside the closure, on the GTK thread, because the dialog may be closed between
        // the call and its execution. Without a dialog the line is dropped here and not stored for
        // later.
        if (dialog) dialog->addLogLine(line);
    });
}

void TrayUi::settingsChanged()
{
    onMainThread([this] {
        if (dialog) dialog->fillFromSettings();
    });
}
