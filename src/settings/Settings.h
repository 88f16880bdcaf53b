#pragma once
// Saving and loading the settings file: every setting of the servent manager
// and the channel settings, the address filters, the notification mask, both
// listeners' allow masks, the channels to re-create and the known hosts.

#include <array>
#include <cstdint>

#include "settings/ChannelSettings.h"
#include "settings/ConfigFile.h"
#include "settings/ServentManager.h"

// The channels of "[RelayChannel]" sections, in file order.
struct SavedChannels {
    static constexpr int32_t capacity = 16;  // as many as the node has channel slots
    std::array<SavedChannel, capacity> list;
    int32_t count = 0;
};

// The outgoing peer connections; the connected ones are listed as hosts.
struct OutgoingPeers {
    std::array<OutgoingPeer, ServentManager::serventSlots> list;
    int32_t count = 0;
};

// Rewrites the whole file (owner-only permissions) from the settings, the
// channels worth saving and the outgoing peers, replacing the old file only
// once the new one is complete on disk. False, with the error line "Unable to
// open ini file" or "Unable to save settings to %s", when it cannot be
// written; the old file then stays.
bool saveSettings(const char* path, const ServentManager& servents, const ChannelSettings& channels,
                  const SavedChannels& saved, const OutgoingPeers& peers);

// Reads every key it recognises wherever it stands, applying the loading bounds,
// and collects the channels to re-create into restore. The log mask and filter
// count start from 0; without any Filter section the default filters are
// installed. False when the file cannot be opened (the defaults then stay,
// with the default filters).
bool loadSettings(const char* path, ServentManager& servents, ChannelSettings& channels, SavedChannels& restore);

// Start-up: a file that cannot be opened is first written from the current
// settings, then read.
bool loadOrCreateSettings(const char* path, ServentManager& servents, ChannelSettings& channels, SavedChannels& restore);

// One "[RelayChannel]" section: the keys up to "[End]" (or the end of the file),
// and the writer of the same keys including the section line and "[End]".
void readRelayChannelSection(ConfigFile& file, SavedChannel& saved);
void writeRelayChannelSection(ConfigFile& file, const SavedChannel& saved);
