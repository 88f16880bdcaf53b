// Text settings change while connection threads read them: an apply from the
// form, the file or the front end against readers of each text. Every read
// is a copy taken under the text's lock, so a reader only ever sees a whole
// value (and ThreadSanitizer sees no race).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "settings/ManagerFixture.h"
#include "settings/SettingsApply.h"

namespace {

class TextSettingsRace : public ManagerFixture {};

TEST_F(TextSettingsRace, ReadersSeeOnlyWholeValuesWhileAppliesGoOn)
{
    // Two values per text of different lengths: a torn read would mix them.
    struct Text {
        const char* key;
        std::string values[2];
    };
    const std::vector<Text> texts = {
        {"password", {std::string(20, 'a'), std::string(60, 'b')}},
        {"forceIP", {"127.0.0.1", "192.168.100.200"}},
        {"lookupHost", {std::string(30, 'c'), std::string(120, 'd')}},
        {"proxyHost", {"proxy.example", std::string(100, 'e')}},
        {"proxyLogin", {std::string(5, 'f'), std::string(90, 'g')}},
        {"rootMsg", {std::string(10, 'h'), std::string(230, 'i')}},
        {"broadcastMsg", {std::string(15, 'j'), std::string(200, 'k')}},
    };
    const SettingsObjects objects{servents.get(), channels.get()};
    StateEffects effects(*state);
    for (const Text& t : texts) applySettingText(*settingForFileKey(t.key), objects, t.values[0].c_str(),
                                                  SettingSource::frontEnd, &effects);

    constexpr int rounds = 2000;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        const SettingSource sources[] = {SettingSource::form, SettingSource::file, SettingSource::frontEnd};
        for (int i = 0; i < rounds; ++i) {
            for (const Text& t : texts) {
                const Setting& s = *settingForFileKey(t.key);
                const std::string& v = t.values[(i + 1) % 2];
                const SettingSource from = sources[i % 3];
                if (from == SettingSource::frontEnd)
                    applySettingText(s, objects, v.c_str(), from, &effects);
                else
                    applySetting(s, objects, v.c_str(), from, &effects);
            }
        }
        writing = false;
    });
    auto whole = [&](const Text& t, const char* seen) {
        if (t.values[0] != seen && t.values[1] != seen && torn++ < 3) ADD_FAILURE() << t.key << ": " << seen;
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < rounds || writing; ++i) {
                whole(texts[0], servents->password.get().text());
                whole(texts[1], servents->forceIP.get().text());
                whole(texts[2], settingText(*settingForFileKey("lookupHost"), objects).text());
                const ProxySettings proxy = servents->proxySettings();
                whole(texts[3], proxy.host);
                whole(texts[4], proxy.login);
                whole(texts[5], servents->rootMsg.get().text());
                whole(texts[6], channels->broadcastMsg.get().text());
                (void)state->ownHost();
                if (i > 100 * rounds) break;  // bounded even if the writer stalls
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    for (const Text& t : texts)
        EXPECT_EQ(settingText(*settingForFileKey(t.key), objects).text(), t.values[rounds % 2]) << t.key;
}

}  // namespace
