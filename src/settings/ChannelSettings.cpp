#include "settings/ChannelSettings.h"

#include "settings/SettingsTable.h"

ChannelSettings::ChannelSettings(SystemServices& sys)
{
    // The broadcast identifier is random until the settings file sets it.
    applySettingDefaults(SettingsObjects{nullptr, this}, sys);
}
