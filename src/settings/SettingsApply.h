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
#include <string>

#include "settings/SettingCheck.h"
#include "settings/SettingsTable.h"

enum class ApplyOutcome : uint8_t {
    changed,    // a new value is stored
    unchanged,  // the value is the one stored already
    ignored,    // nothing stored: an empty password, an identifier sent by the form, an unknown form choice
    refused,    // a bad value (see the check): nothing stored
    replaced,   // a bad value of the file: the bound or the default stored instead
};

// A value as its source gives it: the file's text ("Yes", a name, digits) or
// the form's (URL-decoded first where the row says so, "1" for a flag).
// A bad value (SettingCheck) is refused, or from the file replaced as the row
// says and its text kept for the next save; check tells what was found.
ApplyOutcome applySetting(const Setting& s, const SettingsObjects& objects, const char* value, SettingSource from,
                          SettingEffects* effects, SettingCheck* check = nullptr);
// A value already converted, as the front end has it; bounded as the form
// bounds it, refused outside the row's range.
ApplyOutcome applySettingNumber(const Setting& s, const SettingsObjects& objects, int32_t value, SettingSource from,
                                SettingEffects* effects, SettingCheck* check = nullptr);
ApplyOutcome applySettingText(const Setting& s, const SettingsObjects& objects, const char* text, SettingSource from,
                              SettingEffects* effects);

// Whether a value a script names (SettingSource::script: the settings file's
// spelling) is one the setting takes as it is: a number that passes its
// SettingCheck and that no bound of the row changes, Yes or No, the name of a
// choice, a text of one line that fits, 32 hexadecimal digits; a password is
// never set empty this way. normalized: the value as applySetting reads it (a
// choice's settings-file name). False with why, for the answer.
bool checkSettingValue(const Setting& s, const SettingsObjects& objects, const char* value, std::string& normalized,
                       std::string& why);

// A form value URL-decoded as a whole, then cut to what a FixedString holds.
FixedString decodedFormText(const char* value);
