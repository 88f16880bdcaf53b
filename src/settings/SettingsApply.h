#pragma once
// The one way a setting changes after the node is built: the settings file
// (start-up and SIGHUP), the admin form and the desktop front end all apply a
// value through applySetting, which reads and bounds it as its source does,
// stores it and runs the row's hook (settings/SettingsTable.h), so a port
// changed anywhere moves the listeners.
//
// Each call applies one setting; a caller that applies a set of named keys
// looks each up (settingForFileKey, settingForFormField) and applies it.

#include <cstdint>

#include "settings/SettingsTable.h"

enum class ApplyOutcome : uint8_t {
    changed,    // a new value is stored
    unchanged,  // the value is the one stored already
    ignored,    // nothing stored: a name no choice has, an empty password, an identifier sent by the form
};

// A value as its source gives it: the file's text ("Yes", a name, digits) or
// the form's (URL-decoded first where the row says so, "1" for a flag).
ApplyOutcome applySetting(const Setting& s, const SettingsObjects& objects, const char* value, SettingSource from,
                          SettingEffects* effects);
// A value already converted, as the front end has it; bounded as the form bounds it.
ApplyOutcome applySettingNumber(const Setting& s, const SettingsObjects& objects, int32_t value, SettingSource from,
                                SettingEffects* effects);
ApplyOutcome applySettingText(const Setting& s, const SettingsObjects& objects, const char* text, SettingSource from,
                              SettingEffects* effects);

// A form value URL-decoded as a whole, then cut to what a FixedString holds.
FixedString decodedFormText(const char* value);
