#pragma once
// Values of the settings file the node refused (a port that is no port, a
// negative limit), kept as the user wrote them: while the node runs on the
// bound or the default instead, a save writes the user's text back, so a
// typo is never silently replaced by a number the user did not choose. A
// valid value of the setting, from any source, forgets it.

#include <array>
#include <cstddef>
#include <mutex>

#include "core/TextUtil.h"
#include "settings/SettingsTable.h"

class KeptFileTexts {
public:
    static constexpr size_t textCapacity = 64;

    void keep(const Setting& s, const char* text)
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry& e = entries[settingIndex(s)];
        copyText(e.text, text ? text : "");
        e.kept = true;
    }
    void forget(const Setting& s)
    {
        std::lock_guard<std::mutex> guard(lock);
        entries[settingIndex(s)].kept = false;
    }
    // Copies the kept text into out; false when none is kept.
    bool find(const Setting& s, char (&out)[textCapacity]) const
    {
        std::lock_guard<std::mutex> guard(lock);
        const Entry& e = entries[settingIndex(s)];
        if (!e.kept) return false;
        copyText(out, e.text);
        return true;
    }

private:
    struct Entry {
        bool kept = false;
        char text[textCapacity] = {};
    };
    mutable std::mutex lock;
    std::array<Entry, maxSettings> entries{};
};
