#pragma once
// The desktop program's command line: "-inifile PATH", "-zen", "-multi",
// "-kill" and "-url URL", in any order.
//
// Each option is a whole word of the command line. The address given with
// "-url" comes from a clicked link, so it is only ever the value of that
// option: a link holding "-kill" or "-multi" never acts as those options.

#include <string>

struct DesktopOptions {
    static constexpr const char* defaultSettingsPath = "velmoray.ini";

    std::string settingsPath = defaultSettingsPath;
    bool showGuiAtStart = false;  // "-zen" asks for what is the default anyway
    bool multiInstance = false;
    bool killRunning = false;
    std::string url;  // empty when none was given
    // An option this program does not know, or one missing its value; empty when all is well.
    std::string error;
};

DesktopOptions parseDesktopOptions(int argc, const char* const* argv);
