#pragma once
// The small channel information window opened from the channel menu: the
// channel's description, track, counts and state, with buttons for its site,
// its admin page and playing it. It stays on top beside the cursor and closes
// when it loses the focus.

#include "channel/ChannelInfo.h"

class DesktopCore;

namespace ChannelInfoDialog {

void open(DesktopCore& core, const ChannelInfo& info, bool relay);

}  // namespace ChannelInfoDialog
