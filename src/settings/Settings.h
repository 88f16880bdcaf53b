#pragma once
// Saving and loading the settings file: every setting of the node and the
// channel settings, the address filters, the notification mask, both
// listeners' allow masks, the channels to re-create and the known hosts.

#include <array>
#include <cstddef>
#include <cstdint>

#include "settings/ChannelSettings.h"
#include "settings/ConfigFile.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/SettingCheck.h"
#include "settings/SettingsTable.h"

// The channels of "[RelayChannel]" sections, in file order.
struct SavedChannels {
    static constexpr int32_t capacity = 16;  // as many as the node has channel slots
    std::array<SavedChannel, capacity> list;
    int32_t count = 0;
};

// One outgoing peer connection as the settings file lists it.
struct OutgoingPeer {
    HostAddr address;
    UniqueId networkID;
    bool connected = false;
};

// The outgoing peer connections; the connected ones are listed as hosts.
struct OutgoingPeers {
    std::array<OutgoingPeer, NodeSettings::serventSlots> list;
    int32_t count = 0;
};

// A value of the file the node refused, where it stands and why.
struct SettingsFileProblem {
    const Setting* setting = nullptr;
    int32_t line = 0;
    char text[KeptFileTexts::textCapacity] = {};  // the value as written
    SettingCheck check;
    bool replaced = false;  // the bound or the default is used instead
    int32_t used = 0;       // that value, when replaced
};

// What reading the file refused, the first problems in file order.
struct SettingsFileReport {
    static constexpr int32_t capacity = 16;
    std::array<SettingsFileProblem, capacity> problems;
    int32_t count = 0;
    // The first refused value that keeps the node from starting (a port), or null.
    const SettingsFileProblem* refusingStart() const;
};

// "velmoray.ini line 3: serverPort = abc is not a number (a number from 1 to 65534)"
void describeProblem(const char* path, const SettingsFileProblem& problem, char* out, size_t size);

// Rewrites the whole file (owner-only permissions) from the settings, the
// host cache, the channels worth saving and the outgoing peers, replacing the old file only
// once the new one is complete on disk. Values of the file the node refused
// are written as they were read (NodeSettings::keptFileTexts). False when it
// cannot be written, with the line "Unable to save settings to %s: %s" (the
// step and the system's reason, also in failure) logged whatever the log
// switches say; the old file then stays.
struct SaveFailure {
    char reason[128] = {};
};
bool saveSettings(const char* path, const NodeSettings& settings, const ChannelSettings& channels,
                  const NodeState& state, const SavedChannels& saved, const OutgoingPeers& peers,
                  SaveFailure* failure = nullptr);

// Reads every key it recognises wherever it stands, applying each through
// applySetting with the loading bounds and effects (null: values only), adds
// the hosts it lists to hosts and collects the channels to re-create into
// restore. The log mask and filter count start from 0; without any Filter
// section the default filters are installed. A bad value (SettingCheck) is
// logged with its line and what is used instead, and listed in report. False
// when the file cannot be opened (the defaults then stay, with the default filters).
bool loadSettings(const char* path, NodeSettings& settings, ChannelSettings& channels, HostCache& hosts,
                  SavedChannels& restore, SettingEffects* effects = nullptr, SettingsFileReport* report = nullptr);

// Start-up: a file that cannot be opened is first written from the current
// settings, then read.
bool loadOrCreateSettings(const char* path, NodeSettings& settings, ChannelSettings& channels, NodeState& state,
                          SavedChannels& restore, SettingEffects* effects = nullptr,
                          SettingsFileReport* report = nullptr);

// One "[RelayChannel]" section: the keys up to "[End]" (or the end of the file),
// and the writer of the same keys including the section line and "[End]".
void readRelayChannelSection(ConfigFile& file, SavedChannel& saved);
void writeRelayChannelSection(ConfigFile& file, const SavedChannel& saved);
