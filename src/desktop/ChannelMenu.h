#pragma once
// The entries of the left-button tray menu: one per hit list with a channel
// identifier, sorted by name without regard to case, each with its play, site
// and information commands. Built afresh on every opening from a copy of the
// hit lists, so the menu never points into the live table.

#include <cstdint>
#include <string>
#include <vector>

#include "channel/ChannelInfo.h"

class ChannelManager;

struct ChannelMenuEntry {
    static constexpr int32_t playCommand = 7000;
    static constexpr int32_t infoCommand = 9000;
    static constexpr int32_t siteCommand = 10000;
    static constexpr size_t nameLimit = 32;

    // The list's position among the lists in use, in table order (0..199): the
    // commands carry it, and it stays valid for as long as the menu is shown.
    int32_t tableIndex = 0;
    std::string label;       // "%s  (%d kb/s %s)", UTF-8
    bool ticked = false;     // this node receives or broadcasts it
    bool greyed = false;     // no host of it is available
    bool hasSite = false;    // the contact URL is a link
    ChannelInfo info;
};

// The entries in menu order (ascending names).
std::vector<ChannelMenuEntry> buildChannelMenu(ChannelManager& channels);

// "name  (128 kb/s MP3)", the name cut to 32 characters plus "...".
std::string channelMenuLabel(const ChannelInfo& info);

// The shown text for an empty menu.
constexpr const char* noChannelsLabel = "<No channels>";
