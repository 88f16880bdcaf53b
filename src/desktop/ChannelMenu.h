#pragma once
// The entries of the left-button tray menu: first this node's own channels
// (broadcast or relayed here), then one per hit list with a channel
// identifier, each group sorted by name without regard to case, each entry
// with its play, site and information commands. Built afresh on every opening
// from copies, so the menu never points into the live tables.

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
    // An own channel's slot number instead.
    int32_t tableIndex = 0;
    std::string label;       // "%s  (%d kb/s %s)", UTF-8
    bool ticked = false;     // this node receives or broadcasts it
    bool greyed = false;     // no host of it is available
    bool hasSite = false;    // the contact URL is a link
    ChannelInfo info;
};

// The network's channels (the hit lists) in menu order (ascending names).
std::vector<ChannelMenuEntry> buildChannelMenu(ChannelManager& channels);
// This node's own channels, one per channel slot in use, in menu order: the
// group above the network's. Ticked when receiving or broadcasting; a local
// broadcast has no hit list of its own here, so only this group shows it.
std::vector<ChannelMenuEntry> buildOwnChannelMenu(ChannelManager& channels);

// "name  (128 kb/s MP3)", the name cut to 32 characters plus "...".
std::string channelMenuLabel(const ChannelInfo& info);

// The shown text for an empty menu.
constexpr const char* noChannelsLabel = "<No channels>";
