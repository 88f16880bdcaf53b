#pragma once
// The main dialog: the server and connect switches, search results, this
// node's channels, the connections and the log, refreshed once a second.
//
// The lists are refreshed by a one-second timer of the GTK loop rather than a
// thread of their own: widgets may only be touched from the loop's thread,
// and the copies the lists are made from are taken under the tables' own locks.

#include <gtk/gtk.h>

#include <functional>
#include <string>

class DesktopCore;

class MainDialog {
public:
    static constexpr const char* caption = "Velmoray 0.119D -JP";
    static constexpr int logLines = 101;

    MainDialog(DesktopCore& core, std::function<void()> closed);
    ~MainDialog();
    MainDialog(const MainDialog&) = delete;
    MainDialog& operator=(const MainDialog&) = delete;

    void present();
    void addLogLine(const std::string& line);
    // Fills the controls from the settings; setting a check box runs its action.
    void fillFromSettings();

private:
    struct List {
        GtkWidget* view = nullptr;
        GtkListStore* store = nullptr;
    };

    void build();
    GtkWidget* button(GtkWidget* box, const char* label, void (*onClick)(MainDialog&));
    GtkWidget* check(GtkWidget* box, const char* label, void (*onToggle)(MainDialog&, bool));
    GtkWidget* entry(GtkWidget* box, const char* label, int width);
    List list(GtkWidget* box, int height);
    static void fill(List& list, const std::vector<struct ListLine>& lines);
    static int selectedSlot(const List& list);
    static std::string selectedId(const List& list);
    void message(const std::string& text);
    static gboolean refresh(gpointer self);
    void setChecked(GtkWidget* box, bool on);

    static void serverToggled(MainDialog& d, bool on);
    static void connectToggled(MainDialog& d, bool on);
    static void djToggled(MainDialog& d, bool on);

    DesktopCore& core;
    std::function<void()> closed;
    GtkWidget* window = nullptr;
    GtkWidget *serve = nullptr, *port = nullptr, *password = nullptr, *forceIP = nullptr, *firewall = nullptr;
    GtkWidget *connect = nullptr, *lookupHost = nullptr;
    GtkWidget *searchText = nullptr, *djCheck = nullptr, *djText = nullptr;
    GtkWidget *playButton = nullptr, *playAllButton = nullptr, *broadcastButton = nullptr;
    GtkWidget *pauseLog = nullptr, *logBits[4] = {};
    List search, channels, connections, log;
    guint timer = 0;
    bool firstPass = true;
};
