#include "desktop/DesktopOptions.h"

#include <cstring>

namespace {

// A value as the Windows command line gives it: a word in double quotes may
// hold blanks (the shell has usually taken the quotes away already).
std::string unquoted(const char* text)
{
    std::string value = text;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

DesktopOptions parseDesktopOptions(int argc, const char* const* argv)
{
    DesktopOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(word, "-inifile") || !std::strcmp(word, "-url")) {
            if (!hasValue) {
                options.error = std::string(word) + " needs a value";
                return options;
            }
            (word[1] == 'i' ? options.settingsPath : options.url) = unquoted(argv[++i]);
        } else if (!std::strcmp(word, "-zen")) {
            options.showGuiAtStart = false;
        } else if (!std::strcmp(word, "-multi")) {
            options.multiInstance = true;
        } else if (!std::strcmp(word, "-kill")) {
            options.killRunning = true;
        } else {
            options.error = std::string("unknown option ") + word;
            return options;
        }
    }
    if (options.settingsPath.empty()) options.error = "-inifile needs a value";
    return options;
}
