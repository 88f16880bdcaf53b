/*
 * Builds the main window in code and connects its controls to the actions of DesktopCore. The
 * constructor creates the widgets, fills them from the settings and starts a one-second timer that
 * refreshes the lists and the firewall text. Each list row carries a hidden slot and identifier,
 * which the buttons read back from the selected row and pass to the core. Check boxes apply their
 * setting in the toggle callback, which also runs when code changes them, so the order in which
 * they are filled matters. The widgets are used directly, so all this belongs on the GTK thread.
 */
#include "desktop/gui/MainDialog.h"

#include <cstring>

#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "desktop/DesktopCore.h"
#include "node/Node.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// The order must match the column types in list(): text, number, text. Only textColumn is
// displayed, and the other two travel with the row.
enum Column { textColumn, slotColumn, idColumn };

// Gives back the box inside the frame, which is where callers add their content. The frame takes a
// share of spare height, while a row() keeps its own.
GtkWidget* group(GtkWidget* parent, const char* title)
{
    GtkWidget* frame = gtk_frame_new(title);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 4);
    gtk_container_add(GTK_CONTAINER(frame), box);
    gtk_box_pack_start(GTK_BOX(parent), frame, TRUE, TRUE, 2);
    return box;
}

GtkWidget* row(GtkWidget* parent)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    return box;
}

// Copies the text, because the entry owns the string GTK returns. The limit counts bytes, not
// characters.
std::string text(GtkWidget* entry, size_t limit)
{
    std::string value = gtk_entry_get_text(GTK_ENTRY(entry));
    if (value.size() > limit) value.resize(limit);
    return value;
}

// What a signal needs to get back to its dialog. button() sets only click and check() only toggle,
// and each signal calls the one that was set. The dialog is a plain pointer, so the widgets must
// not outlive it.
struct Handler {
    MainDialog* dialog;
    void (*click)(MainDialog&);
    void (*toggle)(MainDialog&, bool);
};

}  // namespace

MainDialog::MainDialog(DesktopCore& desktop, std::function<void()> onClosed)
    : core(desktop), closed(std::move(onClosed))
{
    build();
    // Until the server runs there is nothing to play or broadcast.
    for (GtkWidget* b : {playButton, broadcastButton, playAllButton}) gtk_widget_set_sensitive(b, FALSE);
    // Must follow the loop above: ticking the server box here runs serverToggled, which sets these
    // buttons to match the stored setting.
    fillFromSettings();
    timer = g_timeout_add(1000, refresh, this);
    // Called once by hand so the lists are not empty for the first second.
    refresh(this);
}

// If the user has closed the window, its destroy handler has already cleared window and timer, and
// both steps are skipped.
MainDialog::~MainDialog()
{
    if (timer) g_source_remove(timer);
    if (window) {
        // Without this, destroying the window would run the destroy handler and call the owner's
        // closed callback from inside the destructor.
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

void MainDialog::present() { gtk_window_present(GTK_WINDOW(window)); }

GtkWidget* MainDialog::button(GtkWidget* box, const char* label, void (*onClick)(MainDialog&))
{
    GtkWidget* b = gtk_button_new_with_label(label);
    // Owned by the signal connection: the last function passed below deletes it when the closure
    // goes, which happens with the button.
    auto* h = new Handler{this, onClick, nullptr};
    g_signal_connect_data(b, "clicked", G_CALLBACK(+[](GtkButton*, Handler* handler) {
                              handler->click(*handler->dialog);
                          }),
                          h, [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    return b;
}

// The action gets the state after the change. GTK also sends "toggled" when code changes the box,
// so filling the dialog applies settings as a click would.
GtkWidget* MainDialog::check(GtkWidget* box, const char* label, void (*onToggle)(MainDialog&, bool))
{
    GtkWidget* b = gtk_check_button_new_with_label(label);
    auto* h = new Handler{this, nullptr, onToggle};
    g_signal_connect_data(b, "toggled", G_CALLBACK(+[](GtkToggleButton* t, Handler* handler) {
                              handler->toggle(*handler->dialog, gtk_toggle_button_get_active(t));
                          }),
                          h, [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    return b;
}

GtkWidget* MainDialog::entry(GtkWidget* box, const char* label, int width)
{
    if (label) gtk_box_pack_start(GTK_BOX(box), gtk_label_new(label), FALSE, FALSE, 0);
    GtkWidget* e = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(e), width);
    // Only fields wider than 20 characters grow with the window: the search and DJ texts at 30 and
    // 40 do, the port at 6 does not.
    gtk_box_pack_start(GTK_BOX(box), e, width > 20, width > 20, 0);
    return e;
}

// The height is a minimum, and the list takes spare room beyond it.
MainDialog::List MainDialog::list(GtkWidget* box, int height)
{
    List l;
    l.store = gtk_list_store_new(3, G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING);
    l.view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(l.store));
    // The view holds its own reference, so the store now lives exactly as long as the view. The
    // pointer in the result is borrowed and must not be released again.
    g_object_unref(l.store);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(l.view), FALSE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(l.view),
                                gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text",
                                                                         textColumn, nullptr));
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(scroll, -1, height);
    gtk_container_add(GTK_CONTAINER(scroll), l.view);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    return l;
}

void MainDialog::build()
{
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), caption);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 720);
    // The swapped connection passes the dialog as the first argument, so the handler needs no
    // widget parameter.
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](MainDialog* self) {
                                 // The window is gone; the owner drops this dialog.
                                 self->window = nullptr;
                                 // The timer must end with the window, or the next refresh would
                                 // write to destroyed widgets.
                                 if (self->timer) g_source_remove(self->timer);
                                 self->timer = 0;
                                 // Stays last: the owner may delete the dialog in this call, so
                                 // self must not be touched afterwards.
                                 if (self->closed) self->closed();
                             }),
                             this);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_container_set_border_width(GTK_CONTAINER(top), 6);
    gtk_container_add(GTK_CONTAINER(window), top);

    GtkWidget* server = row(top);
    serve = check(server, "ｻｰﾊﾞｰ", serverToggled);
    port = entry(server, "ﾎﾟｰﾄ", 6);
    password = entry(server, "ﾊﾟｽﾜｰﾄﾞ", 10);
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    forceIP = entry(server, "IP 固定", 14);
    firewall = entry(server, "ﾀｲﾌﾟ", 10);
    // Display only: refresh() writes the firewall state here every second.
    gtk_editable_set_editable(GTK_EDITABLE(firewall), FALSE);

    GtkWidget* client = row(top);
    connect = check(client, "接続", connectToggled);
    lookupHost = gtk_combo_box_text_new_with_entry();
    gtk_box_pack_start(GTK_BOX(client), lookupHost, TRUE, TRUE, 0);
    button(client, "設定画面", [](MainDialog& d) { d.core.openPage("admin?page=settings"); });

    GtkWidget* searchBox = group(top, "検索");
    search = list(searchBox, 80);
    GtkWidget* searchRow = row(searchBox);
    searchText = entry(searchRow, nullptr, 30);
    button(searchRow, "ﾁｬﾝﾈﾙ取得", [](MainDialog& d) {
        UniqueId id;
        const std::string text = selectedId(d.search);
        if (!text.empty()) id.fromText(text.c_str());
        // A text comes back only for a zero identifier. Other outcomes are silent.
        const std::string problem = d.core.relaySearchResult(id);
        if (!problem.empty()) d.message(problem);
    });
    button(searchRow, "再検索", [](MainDialog& d) {
        // Old results go at once. The list fills again when a recent hit makes searchListDue true
        // on a later refresh.
        gtk_list_store_clear(d.search.store);
        d.core.search(text(d.searchText, 64));
    });

    GtkWidget* channelBox = group(top, "再生済みﾁｬﾝﾈﾙ");
    channels = list(channelBox, 80);
    GtkWidget* channelRow = row(channelBox);
    // With no row selected the slot is -1, which the core ignores, so this button and the two
    // channel buttons below need no check here.
    playButton = button(channelRow, "再生", [](MainDialog& d) { d.core.playChannel(selectedSlot(d.channels)); });
    playAllButton = button(channelRow, "全て再生", [](MainDialog& d) { d.core.playAll(); });
    broadcastButton = button(channelRow, "放送", [](MainDialog& d) {
        const std::string problem = d.core.openBroadcastPage();
        if (!problem.empty()) d.message(problem);
    });
    button(channelRow, "経路変更", [](MainDialog& d) { d.core.bumpChannel(selectedSlot(d.channels)); });
    button(channelRow, "切断", [](MainDialog& d) { d.core.stopChannel(selectedSlot(d.channels)); });
    GtkWidget* djRow = row(channelBox);
    djCheck = check(djRow, "DJ", djToggled);
    djText = entry(djRow, nullptr, 40);

    GtkWidget* connectionBox = group(top, "接続先");
    connections = list(connectionBox, 80);
    GtkWidget* connectionRow = row(connectionBox);
    button(connectionRow, "接続切断", [](MainDialog& d) { d.core.disconnect(selectedSlot(d.connections)); });
    button(connectionRow, "YP", [](MainDialog& d) { d.core.openLink(d.core.links().yellowPages.c_str()); });
    GtkWidget* portal = button(connectionRow, "", [](MainDialog& d) { d.core.openLink(d.core.links().portal.c_str()); });
    gtk_button_set_label(GTK_BUTTON(portal), core.links().portalName.c_str());
    button(connectionRow, "情報画面", [](MainDialog& d) { d.core.openPage("admin?page=index"); });
    button(connectionRow, "接続状況", [](MainDialog& d) { d.core.openPage("admin?page=connections"); });
    button(connectionRow, "ﾁｬﾝﾈﾙ表示", [](MainDialog& d) { d.core.openPage("admin?page=chans"); });
    button(connectionRow, "ﾘﾚｰ表示", [](MainDialog& d) { d.core.openPage("admin?page=mychans"); });

    GtkWidget* logBox = group(top, "ﾛｸﾞ");
    log = list(logBox, 120);
    GtkWidget* logRow = row(logBox);
    button(logRow, "ｸﾘｱ", [](MainDialog& d) { gtk_list_store_clear(d.log.store); });
    pauseLog = check(logRow, "ﾎﾟｰｽﾞ", [](MainDialog& d, bool on) { d.core.setPauseLog(on); });
    // The four boxes must keep the order of the bits array in fillFromSettings, which ticks them
    // by index.
    logBits[0] = check(logRow, "ﾃﾞﾊﾞｯｸﾞ", [](MainDialog& d, bool on) { d.core.setLogBit(LogSwitches::debugBit, on); });
    logBits[1] = check(logRow, "ｴﾗｰ", [](MainDialog& d, bool on) { d.core.setLogBit(LogSwitches::errorsBit, on); });
    logBits[2] = check(logRow, "ﾈｯﾄﾜｰｸ", [](MainDialog& d, bool on) { d.core.setLogBit(LogSwitches::networkBit, on); });
    logBits[3] = check(logRow, "ﾁｬﾝﾈﾙ", [](MainDialog& d, bool on) { d.core.setLogBit(LogSwitches::channelBit, on); });
    button(logRow, "ﾛｸﾞ画面", [](MainDialog& d) { d.core.openPage("admin?page=viewlog"); });

    gtk_widget_show_all(window);
}

// Makes the action run exactly once whatever the box shows. A new box is unticked, so storing
// "off" changes nothing and GTK would send no signal. The signal is then sent by hand, and
// serverToggled or connectToggled still sets which fields are enabled.
void MainDialog::setChecked(GtkWidget* box, bool on)
{
    // Setting a check box runs its action even when it already shows the state.
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)) == on)
        g_signal_emit_by_name(box, "toggled");
    else
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), on);
}

// Text fields come before the check boxes that use them. Ticking a box runs its action, which
// reads the fields at that moment and would otherwise store empty texts over the settings.
void MainDialog::fillFromSettings()
{
    Node& node = core.node();
    NodeSettings& s = node.settings;
    gtk_entry_set_text(GTK_ENTRY(port), std::to_string(node.state.ownHost().port).c_str());
    gtk_entry_set_text(GTK_ENTRY(password), s.password.get().text());
    gtk_entry_set_text(GTK_ENTRY(forceIP), s.forceIP.get().text());
    const std::string dj = node.channels.broadcastMsg.get().text();
    gtk_entry_set_text(GTK_ENTRY(djText), dj.c_str());
    // Ticking this sends the text just entered back to the core and locks the field. With no
    // message the box is already clear and nothing runs.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(djCheck), !dj.empty());
    gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(lookupHost))), s.lookupHost.get().text());
    // Read once before the loop, because ticking a box calls setLogBit and so writes the log
    // settings while they are being shown.
    const uint32_t mask = s.logMask();
    const uint32_t bits[4] = {LogSwitches::debugBit, LogSwitches::errorsBit, LogSwitches::networkBit, LogSwitches::channelBit};
    for (int i = 0; i < 4; ++i) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(logBits[i]), (mask & bits[i]) != 0);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(pauseLog), s.pauseLog());
    // These two come last and go through setChecked, as their callbacks must run for either state.
    setChecked(serve, s.autoServe);
    setChecked(connect, s.autoConnect);
}

// The core uses the three texts only when switching on. They are locked while the server is on, so
// a change needs the box cleared and ticked again. The play and broadcast buttons follow the
// opposite rule.
void MainDialog::serverToggled(MainDialog& d, bool on)
{
    d.core.setServing(on, text(d.port, 8), text(d.password, 64), text(d.forceIP, 64));
    for (GtkWidget* w : {d.port, d.password, d.forceIP}) gtk_widget_set_sensitive(w, !on);
    for (GtkWidget* w : {d.playButton, d.broadcastButton, d.playAllButton}) gtk_widget_set_sensitive(w, on);
}

void MainDialog::connectToggled(MainDialog& d, bool on)
{
    // The combo box is only a container here, and the typed text belongs to its child entry.
    d.core.setConnecting(on, text(gtk_bin_get_child(GTK_BIN(d.lookupHost)), 128));
    gtk_widget_set_sensitive(d.lookupHost, !on);
}

// The field is locked while the message is in force, so an edited text takes effect only when the
// box is ticked again.
void MainDialog::djToggled(MainDialog& d, bool on)
{
    d.core.setDjMessage(on, text(d.djText, 128));
    gtk_widget_set_sensitive(d.djText, !on);
}

// Touches the widgets directly, so a line logged on another thread has to be brought to the GTK
// thread before this call.
void MainDialog::addLogLine(const std::string& line)
{
    GtkTreeModel* model = GTK_TREE_MODEL(log.store);
    // Removes the oldest rows until there is room for one more, so the list never holds more than
    // logLines rows after the insert.
    while (gtk_tree_model_iter_n_children(model, nullptr) >= logLines) {
        GtkTreeIter oldest;
        gtk_tree_model_get_iter_first(model, &oldest);
        gtk_list_store_remove(log.store, &oldest);
    }
    GtkTreeIter added;
    // The first -1 is the position and means the end of the list, and the one after the columns
    // ends the argument list. Log lines stand for no slot or channel, hence -1 and an empty
    // identifier.
    gtk_list_store_insert_with_values(log.store, &added, -1, textColumn, line.c_str(), slotColumn, -1, idColumn, "",
                                      -1);
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(log.view)), &added);
    // A selected row is not brought into sight by GTK as it is by a list box:
    // without this the newest lines would stay below the visible part.
    GtkTreePath* path = gtk_tree_model_get_path(model, &added);
    // Without alignment GTK scrolls only as far as needed to show the row.
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(log.view), path, nullptr, FALSE, 0, 0);
    // The path was allocated for the caller and is not freed by the view.
    gtk_tree_path_free(path);
}

// Three rows and five lines rewrite three rows and append two. Five rows and two lines rewrite two
// and remove three.
void MainDialog::fill(List& l, const std::vector<ListLine>& lines)
{
    // Rows are rewritten in place, so the selection and the scroll position stay.
    GtkTreeModel* model = GTK_TREE_MODEL(l.store);
    GtkTreeIter at;
    bool valid = gtk_tree_model_get_iter_first(model, &at);
    for (const ListLine& line : lines) {
        char id[UniqueId::textCapacity];
        line.id.toText(id, sizeof id);
        // Once the rows run out, the iterator is no longer valid and append points it at the new
        // row.
        if (!valid) gtk_list_store_append(l.store, &at);
        // Slot and identifier are rewritten together with the text, so a button acts on what the
        // selected row shows now.
        gtk_list_store_set(l.store, &at, textColumn, line.text.c_str(), slotColumn, int(line.slot), idColumn, id, -1);
        // After the last line this tells whether rows are left over. The loop below removes them,
        // each removal moving the iterator on to the next row.
        valid = gtk_tree_model_iter_next(model, &at);
    }
    while (valid) valid = gtk_list_store_remove(l.store, &at);
}

// Gives -1 when nothing is selected.
int MainDialog::selectedSlot(const List& l)
{
    GtkTreeModel* model = nullptr;
    GtkTreeIter at;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(l.view)), &model, &at)) return -1;
    int slot = -1;
    gtk_tree_model_get(model, &at, slotColumn, &slot, -1);
    return slot;
}

// Gives an empty text when nothing is selected.
std::string MainDialog::selectedId(const List& l)
{
    GtkTreeModel* model = nullptr;
    GtkTreeIter at;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(l.view)), &model, &at)) return {};
    gchar* id = nullptr;
    // The model returns a newly allocated copy of a text column, so it is copied into the result
    // and then freed. g_free accepts null.
    gtk_tree_model_get(model, &at, idColumn, &id, -1);
    std::string text = id ? id : "";
    g_free(id);
    return text;
}

// Passing the text through "%s" keeps percent signs in it from being read as a format. The call
// returns when the box is closed, but the main loop runs on inside it, so refresh() can still be
// called meanwhile.
void MainDialog::message(const std::string& text)
{
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                            "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Velmoray");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// A static function because GLib calls it with only a data pointer, which must be the dialog
// itself.
gboolean MainDialog::refresh(gpointer data)
{
    auto& d = *static_cast<MainDialog*>(data);
    fill(d.connections, d.core.connectionLines());
    fill(d.channels, d.core.channelLines());
    // Search results are rebuilt on the first pass and then only shortly after a hit, while the
    // other two lists are rebuilt every time.
    if (d.core.searchListDue(d.firstPass)) fill(d.search, d.core.searchLines());
    d.firstPass = false;
    gtk_entry_set_text(GTK_ENTRY(d.firewall), d.core.firewallText().c_str());
    // Keeps the timer going. The direct call in the constructor ignores this value.
    return G_SOURCE_CONTINUE;
}
