/*
 * Builds one channel window from a copy of the channel's data and leaves it to run by itself. open
 * gathers the counts and the state once, so the labels do not change afterwards, then hooks the
 * buttons to DesktopCore. The InfoWindow travels with the window: the button handlers read it, and
 * it is deleted with the window, which losing the focus destroys.
 */
#include "desktop/gui/ChannelInfoDialog.h"

#include <gtk/gtk.h>

#include <string>

#include "admin/PageSnapshots.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelTypes.h"
#include "desktop/DesktopCore.h"
#include "desktop/Notices.h"
#include "node/Node.h"

namespace {

// Owned by its window. The info is a copy, so the buttons work after the caller's object is gone;
// core is only pointed to and must outlive the window.
struct InfoWindow {
    DesktopCore* core;
    ChannelInfo info;
    bool relay;
};

std::string shown(const FixedString& text) { return displayText(text.recoded(StringKind::Plain).text()); }

void addRow(GtkWidget* grid, int rowNumber, const char* label, const std::string& value)
{
    GtkWidget* name = gtk_label_new(label);
    gtk_label_set_xalign(GTK_LABEL(name), 0);
    GtkWidget* text = gtk_label_new(value.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    gtk_grid_attach(GTK_GRID(grid), name, 0, rowNumber, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), text, 1, rowNumber, 1, 1);
}

// Right edge at the cursor when there is room to its left, bottom edge at the
// cursor when there is room above it; otherwise the other edge.
void placeAtCursor(GtkWidget* window)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // With the cursor at x 1000 and a width of 300 the left edge goes to 700; at x 200 the
    // difference is -100, so the window starts at 200 instead.
    gtk_window_move(GTK_WINDOW(window), x - width >= 0 ? x - width : x, y - height >= 0 ? y - height : y);
}

}  // namespace

void ChannelInfoDialog::open(DesktopCore& core, const ChannelInfo& info, bool relay)
{
    auto* state = new InfoWindow{&core, info, relay};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "ﾁｬﾝﾈﾙ情報");
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    // From here GTK owns state: the lambda deletes it when the window is finalised.
    g_object_set_data_full(G_OBJECT(window), "info", state, [](gpointer data) { delete static_cast<InfoWindow*>(data); });

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_box_pack_start(GTK_BOX(box), grid, TRUE, TRUE, 0);

    Node& node = core.node();
    char format[64];
    std::snprintf(format, sizeof format, "%d kb/s %s", int(info.bitrate), getTypeName(info.contentType));
    // The dashes stay when no hit list can be read for the channel. With 12 hits of which 3 are
    // busy, hosts reads 9/12.
    std::string listeners = "-", hosts = "-";
    HitListSnapshot hits;
    if (hits.read(node.channels.hitLists(), info.id)) {
        listeners = std::to_string(hits.listeners);
        hosts = std::to_string(hits.hits - hits.busy) + "/" + std::to_string(hits.hits);
    }
    // Null when this node has no such channel; the state then shows OK and the check box below is
    // greyed.
    Channel* own = node.channels.channelById(info.id);
    const std::string status = own ? getStatusName(own->getStatus()) : "OK";

    int r = 0;
    addRow(grid, r++, "ﾁｬﾝﾈﾙ名:", shown(info.name));
    addRow(grid, r++, "ｼﾞｬﾝﾙ:", shown(info.genre));
    addRow(grid, r++, "ﾁｬﾝﾈﾙ情報:", shown(info.desc));
    GtkWidget* formatLabel = gtk_label_new(format);
    gtk_label_set_xalign(GTK_LABEL(formatLabel), 1);
    gtk_grid_attach(GTK_GRID(grid), formatLabel, 1, r++, 1, 1);
    addRow(grid, r++, "再生中の曲:", shown(info.track.artist) + " - " + shown(info.track.title));
    addRow(grid, r++, "DJ ﾒｯｾｰｼﾞ:", shown(info.comment));
    addRow(grid, r++, "状態:", status);
    addRow(grid, r++, "ﾘｽﾅｰ数:", listeners);
    addRow(grid, r++, "ﾎｽﾄ数:", hosts);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    GtkWidget* site = gtk_button_new_with_label("ｻｲﾄ");
    gtk_widget_set_sensitive(site, info.url.isLink());
    g_signal_connect(site, "clicked", G_CALLBACK(+[](GtkButton*, InfoWindow* s) {
                         s->core->openLink(s->info.url.recoded(StringKind::Plain).text());
                     }),
                     state);
    GtkWidget* details = gtk_button_new_with_label("詳細");
    g_signal_connect(details, "clicked", G_CALLBACK(+[](GtkButton*, InfoWindow* s) {
                         char id[UniqueId::textCapacity];
                         s->info.id.toText(id, sizeof id);
                         char path[96];
                         // relay is the flag open was called with, passed on as 1 or 0.
                         std::snprintf(path, sizeof path, "admin?page=chaninfo&id=%s&relay=%d", id, s->relay ? 1 : 0);
                         s->core->openPage(path);
                     }),
                     state);
    GtkWidget* play = gtk_button_new_with_label("再生");
    g_signal_connect(play, "clicked", G_CALLBACK(+[](GtkButton*, InfoWindow* s) { s->core->playById(s->info.id, false); }),
                     state);
    GtkWidget* keep = gtk_check_button_new_with_label("受信継続");
    // Set before the handler is connected, so showing the present state does not write it back.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(keep), own && own->stayConnected.load());
    gtk_widget_set_sensitive(keep, own != nullptr);
    g_signal_connect(keep, "toggled", G_CALLBACK(+[](GtkToggleButton* t, InfoWindow* s) {
                         // Looked up again on each toggle: the channel may have gone since the
                         // window opened, and then nothing is changed.
                         if (Channel* ch = s->core->node().channels.channelById(s->info.id))
                             ch->stayConnected = gtk_toggle_button_get_active(t);
                     }),
                     state);
    for (GtkWidget* w : {site, details, play, keep}) gtk_box_pack_start(GTK_BOX(buttons), w, FALSE, FALSE, 0);

    // Destroying the window also releases state, so nothing may use it afterwards. FALSE lets
    // other handlers see the event.
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                         gtk_widget_destroy(w);
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    // Placed after gtk_widget_show_all, because the position depends on the size of the window
    // with its contents.
    placeAtCursor(window);
    gtk_window_present(GTK_WINDOW(window));
}
