// Every entry of the settings table through the admin form, a save and a load:
// each value arrives as it was sent, or bounded and cut as the table says. A
// setting the form, the writer or the reader leaves out keeps its default and
// fails here.

#include "settings/SettingCheck.h"
#include "settings/SettingsTable.h"

#include "core/LockedText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin/AdminCommands.h"
#include "channel/ChannelManager.h"
#include "core/HostAddr.h"
#include "node/Node.h"
#include "settings/ManagerFixture.h"
#include "settings/Settings.h"

namespace {

constexpr int rounds = 5;

std::string urlEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// What one entry should hold after the form, and after the save and load.
struct Expected {
    int32_t number = 0;
    std::string text;
    UniqueId id;
};

class SettingsTableTest : public ManagerFixture {
protected:
    static SettingsObjects objectsOf(Node& node) { return SettingsObjects{&node.settings, &node.channels}; }

    static bool isPort(const Setting& s, const SettingsObjects& o)
    {
        return std::holds_alternative<std::atomic<uint16_t>*>(s.field(o));
    }

    // The number as its storage keeps it.
    static int32_t stored(const Setting& s, const SettingsObjects& o, int32_t v)
    {
        if (s.kind != SettingKind::number) return v != 0;
        return isPort(s, o) ? int32_t(uint16_t(v)) : v;
    }

    static bool isForceIP(const Setting& s, Node& node)
    {
        return settingStorage(s, objectsOf(node)) == &node.settings.forceIP;
    }

    // A probe value for each round; texts carry markup, escapes and UTF-8,
    // and one round sends more than a text buffer holds (escaped, for the
    // fields the form decodes). A message is sent as
    // long as one line of the file carries it (the reader takes 254 characters,
    // key included).
    static std::string probeText(const Setting& s, Node& node, int round)
    {
        // forceIP is resolved on loading: numeric addresses only.
        if (isForceIP(s, node)) return round == 2 ? "" : "192.0.2." + std::to_string(10 + round);
        std::string base = std::string("probe ") + s.key + " " + std::to_string(round);
        switch (round) {
        case 0: return base + (s.formText == FormText::urlDecoded ? " <a&b> \"q\" 日本" : " <a> \"q\" %41 ;=");
        case 1: {
            // Escaped fields get a filler the browser sends as three times its length.
            std::string filler = s.formText == FormText::urlDecoded ? "日" : "x";
            size_t limit = s.kind == SettingKind::message
                               ? size_t(ConfigFile::lineCapacity - 2) - std::strlen(" = ") - std::strlen(s.key)
                               : 300;
            while (base.size() + filler.size() <= limit) base += filler;
            return base + std::string(limit - base.size(), 'x');
        }
        case 2: return "";
        case 3: return base + " line";
        default: return "x";
        }
    }
    static int32_t probeNumber(int round)
    {
        const int32_t values[rounds] = {3, 120, -5, 20000, 1};
        return values[round];
    }
};

TEST_F(SettingsTableTest, EveryEntryArrivesThroughTheFormASaveAndALoad)
{
    std::set<std::string> changed;  // entries that left their default in some round
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto sent = std::make_unique<Node>(fake, recorder);
        const SettingsObjects a = objectsOf(*sent);
        std::string query;
        std::vector<Expected> expected(settingsTable().size());

        for (size_t i = 0; i < settingsTable().size(); ++i) {
            const Setting& s = settingsTable()[i];
            Expected& e = expected[i];
            std::string field = s.formField ? s.formField : "";
            auto send = [&](const std::string& value) { query += field + "=" + value + "&"; };
            switch (s.kind) {
            case SettingKind::number: {
                int32_t v = probeNumber(round);
                if (s.formField) {
                    send(std::to_string(v));
                    // The form refuses a number outside the row's range: the default stays.
                    if (!checkSettingNumber(s, v).ok())
                        v = s.defaultNumber;
                    else if (s.onForm)
                        v = s.onForm(v);
                } else {
                    setSettingNumber(s, a, v);
                }
                e.number = stored(s, a, v);
                break;
            }
            case SettingKind::flag:
            case SettingKind::logBit: {
                bool on = (round % 2 == 0) != (s.defaultNumber != 0);
                if (!s.formField)
                    setSettingNumber(s, a, on);
                else if (s.row.widget != PageWidget::checkBox)
                    send(on ? "1" : "0");
                else if (on)
                    send("1");  // a check box left empty is not sent at all
                e.number = on;
                break;
            }
            case SettingKind::enumeration: {
                const SettingChoice& c = s.choices[size_t(round) % s.choices.size()];
                ASSERT_TRUE(s.formField) << s.key;
                send(c.formValue);
                e.number = c.value;
                break;
            }
            case SettingKind::text:
            case SettingKind::message: {
                std::string v = probeText(s, *sent, round);
                // A text the form does not set (a file path) is set directly, as numbers are.
                if (s.formField)
                    send(s.formText == FormText::urlDecoded ? urlEncoded(v) : v);
                else
                    setSettingText(s, a, v.c_str());
                size_t capacity = s.kind == SettingKind::message
                                      ? size_t(FixedString::capacity)
                                      : std::get<LockedText*>(s.field(a))->capacity() - 1;
                e.text = v.empty() && s.keepWhenEmpty ? settingText(s, a).text() : v.substr(0, capacity);
                break;
            }
            case SettingKind::identifier: {
                ASSERT_FALSE(s.formField) << s.key;
                UniqueId* id = settingIdentifier(s, a);
                if (round % 2 == 0)
                    id->generate(fake);
                else
                    id->clear();
                e.id = *id;
                break;
            }
            }
        }

        applySettingsForm(sent->context(), query.c_str());
        auto check = [&](const SettingsObjects& o, bool loaded) {
            for (size_t i = 0; i < settingsTable().size(); ++i) {
                const Setting& s = settingsTable()[i];
                Expected e = expected[i];
                if (loaded && s.kind == SettingKind::number) {
                    // A number outside the range gives way as the row says; the port in use is the default here.
                    const SettingCheck c = checkSettingNumber(s, e.number);
                    int32_t use = s.defaultNumber;
                    if (!c.ok() && !replacementFor(s, c, use)) use = s.defaultNumber;
                    if (!c.ok()) e.number = stored(s, o, use);
                    if (c.ok() && s.onLoad) e.number = stored(s, o, s.onLoad(e.number));
                }
                SCOPED_TRACE(std::string(s.key) + (loaded ? " after loading" : " after the form"));
                switch (s.kind) {
                case SettingKind::text:
                case SettingKind::message:
                    EXPECT_EQ(settingText(s, o).text(), e.text);
                    if (e.text != s.defaultText) changed.insert(s.key);
                    break;
                case SettingKind::identifier:
                    EXPECT_TRUE(settingIdentifier(s, o)->equals(e.id));
                    if (e.id.isNonZero() != s.generatedDefault) changed.insert(s.key);
                    break;
                default:
                    EXPECT_EQ(settingNumber(s, o), e.number);
                    if (e.number != s.defaultNumber) changed.insert(s.key);
                    break;
                }
            }
        };
        check(a, false);

        ASSERT_TRUE(saveSettings(path().c_str(), sent->settings, sent->channels, sent->state, SavedChannels{},
                                 OutgoingPeers{}));
        // Read by a second node while the first still runs: each keeps its own
        // settings, log switches and idle pause included.
        Node received(fake, recorder);
        SavedChannels restore;
        ASSERT_TRUE(loadSettings(path().c_str(), received.settings, received.channels, received.state.hostCache, restore,
                                 &received.context()));
        check(objectsOf(received), true);

        if (received.settings.forceIP.get().text()[0]) {
            HostAddr announced;
            announced.fromIPText(received.settings.forceIP.get().text(), 0);
            EXPECT_EQ(received.state.ownIP, announced.ip) << "forceIP becomes the announced address";
        }
        sent.reset();
    }
    // Each entry must have been seen away from its default, or a dropped one could pass.
    for (const Setting& s : settingsTable()) EXPECT_TRUE(changed.count(s.key)) << s.key << " never left its default";
}

TEST_F(SettingsTableTest, TheTableIsConsistent)
{
    std::set<std::string> keys, fields;
    std::map<std::pair<int, int>, std::string> rows;
    const SettingsObjects both{servents.get(), channels.get()};
    for (const Setting& s : settingsTable()) {
        SCOPED_TRACE(s.key);
        EXPECT_TRUE(keys.insert(s.key).second) << "a key once";
        EXPECT_EQ(settingForFileKey(s.key), &s);
        if (s.alsoReadAs) {
            EXPECT_EQ(settingForFileKey(s.alsoReadAs), &s);
        }
        EXPECT_FALSE(std::holds_alternative<std::monostate>(s.field(both)));
        if (s.formField) {
            EXPECT_TRUE(fields.insert(s.formField).second) << "a form field once";
            EXPECT_EQ(settingForFormField(s.formField), &s);
        }
        if (s.row.box != SettingsBox::none) {
            EXPECT_TRUE(s.formField) << "a page row sends a form field";
            EXPECT_TRUE(rows.emplace(std::make_pair(int(s.row.box), int(s.row.order)), s.key).second)
                << "one setting per page position";
            EXPECT_EQ(settingAtRow(s.row.box, s.row.order), &s);
        }
        bool needsChoices = s.kind == SettingKind::enumeration || s.row.widget == PageWidget::radio ||
                            s.row.widget == PageWidget::select;
        EXPECT_EQ(!s.choices.empty(), needsChoices);
        for (const SettingChoice& c : s.choices) {
            EXPECT_EQ(c.fileName != nullptr, s.kind == SettingKind::enumeration);
            EXPECT_TRUE(c.formValue && c.label);
        }
    }
    EXPECT_EQ(rows.count({int(SettingsBox::server), firewallStateRow}), 0u) << "left free for the firewall state";
    EXPECT_EQ(rows.count({int(SettingsBox::proxy), proxyLoginTitleRow}), 0u) << "left free for the login title";
}

}  // namespace
