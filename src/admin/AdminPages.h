#pragma once
// The HTML pages of the admin interface, one source file each, named after the
// page. Each page function writes one complete response through ctx.page onto
// ctx.out from copies of the live state (PageSnapshots.h), the event log and
// the traffic counters, drawn with the shared cells and rows (PageTables.h);
// pages keep no state of their own.
//
// Every text that comes from settings, channels, hits or the log is recoded to
// Html before it is written, so nothing a channel name or log line holds can
// add markup. Fixed Japanese labels are kept in UTF-8 here and sent in
// Shift_JIS, as the page head declares.

#include <cstdint>

#include "admin/AdminRequest.h"

class ChannelInfo;
struct UniqueId;

// Menu numbers of writePageStart; the matching item of the menu bar is bold.
enum AdminMenu : int32_t {
    menuNone = 0,  // a menu bar with nothing highlighted
    menuIndex = 1,
    menuChannels = 2,
    menuMyChannels = 3,
    menuConnections = 4,
    menuSettings = 5,
    menuLogout = 6,
    menuLog = 7,
    menuBroadcast = 8,
    menuHidden = -1,  // no menu bar at all (the login page)
};

// The frame of every full page: the response head, the title line, the update
// notice and root message when there are any, and the menu bar; and the footer.
void writePageStart(AdminContext& ctx, int32_t menu);
void writePageEnd(AdminContext& ctx);

void writeIndexPage(AdminContext& ctx);
// All channels other hosts announce, filtered by terms (name, genre, bitrate,
// id) and sorted by sortKey (ChannelSortKey); up reverses the natural order.
void writeChannelsPage(AdminContext& ctx, int32_t sortKey, bool up, const ChannelInfo& terms);
void writeMyChannelsPage(AdminContext& ctx);
void writeBroadcastPage(AdminContext& ctx);
void writeConnectionsPage(AdminContext& ctx);
void writeSettingsPage(AdminContext& ctx);
void writeLogPage(AdminContext& ctx);
void writeLoginPage(AdminContext& ctx);
void writeLogoutPage(AdminContext& ctx);
void writePacketsPage(AdminContext& ctx);
// relayed: the local channel with that id and its hit list; otherwise the hit
// list alone.
void writeChannelInfoPage(AdminContext& ctx, const UniqueId& id, bool relayed);
void writeCompactSettingsPage(AdminContext& ctx);
// filterField is "name" (also when empty), "genre" or "bitrate"; stopped tells
// that the search was stopped and the filter form is shown instead.
void writeCompactChannelsPage(AdminContext& ctx, const char* filterText, const char* filterField, bool stopped);
// Also starts the three-second shutdown countdown.
void writeShutdownPage(AdminContext& ctx);
