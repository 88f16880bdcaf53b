#pragma once
// Saving and loading the settings file: every setting of the two managers, the
// address filters, the notification mask, both listeners' allow masks, the
// channels to re-create and the known hosts.

#include "channel/ChannelManager.h"
#include "settings/ConfigFile.h"
#include "settings/ServentManager.h"

// Rewrites the whole file (owner-only permissions). False, with the error line
// "Unable to open ini file", when it cannot be written.
bool saveSettings(const char* path, const ServentManager& servents, const ChannelManager& channels);

// Reads every key it recognises wherever it stands, applying the loading bounds.
// The log mask and filter count start from 0; without any Filter section the
// default filters are installed. False when the file cannot be opened (the
// defaults then stay, with the default filters).
bool loadSettings(const char* path, ServentManager& servents, ChannelManager& channels);

// Start-up: a file that cannot be opened is first written from the current
// settings, then read.
bool loadOrCreateSettings(const char* path, ServentManager& servents, ChannelManager& channels);

// The same on the process-wide managers.
bool saveSettings(const char* path);
bool loadOrCreateSettings(const char* path);

// One "[RelayChannel]" section: the keys up to "[End]" (or the end of the file),
// and the writer of the same keys including the section line and "[End]".
void readRelayChannelSection(ConfigFile& file, SavedChannel& saved);
void writeRelayChannelSection(ConfigFile& file, const SavedChannel& saved);
