// The settings interface for scripts: the document names every setting but
// the passwords, a change names only what it changes, a bad value changes
// nothing and says which key and why, and what is taken is applied as the
// form applies it (a new port moves the listeners) and saved.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "admin/SettingsInterface.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "formats/JsonValue.h"
#include "node/Node.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/SettingsTable.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"

namespace {

// Binary mode keeps each "\r\n" as it stands on disk, which the tests rely on when they look for
// whole lines. A file that cannot be opened reads as an empty string, without an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own node, loaded from a settings file in a fresh temporary directory, so a
// change saved by one test cannot be seen by another. The tests call settingsDocument() and
// changeSettings() on node.context(), then compare the document, the node's fields and the file on
// disk.
class SettingsInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmoray-settings-api-XXXXXX";
        // mkdtemp() writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal. A failed assertion in SetUp() keeps the test body from
        // running.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The directory is new and empty, so loading has to succeed without a settings file being
        // there. This is also the path that file() reads after a change has been saved.
        ASSERT_TRUE(node.loadSettings((dir + "/velmoray.ini").c_str()));
    }
    void TearDown() override
    {
        // The channel slots are emptied while the node and the services it was built on still
        // exist, since members are destroyed only after TearDown().
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) node.channels.channel(i).reset();
        std::filesystem::remove_all(dir);
    }

    // Goes through the JSON parser, so a test sees what a reader of the document would see. A
    // parse error is recorded with its reason and the test goes on, because a function that
    // returns a value cannot use the ASSERT macros.
    JsonValue document()
    {
        JsonValue v;
        std::string why;
        EXPECT_TRUE(JsonValue::parse(settingsDocument(node.context()), v, why)) << why;
        return v;
    }
    std::string file() const { return readFile(dir + "/velmoray.ini"); }

    // The node is constructed from fake and recorder, so both are declared before it: members are
    // built in this order and destroyed in reverse.
    FakeServices fake;
    RecordingAppHost recorder;
    Node node{fake, recorder};
    std::string dir;
};

TEST_F(SettingsInterface, TheDocumentNamesEverySettingButThePasswords)
{
    // Both passwords contain "s3cret", so a single search over the raw text finds either of them,
    // under whatever key it might appear.
    node.settings.password.set("admin-s3cret");
    node.settings.proxyPass.set("proxy-s3cret");
    const std::string text = settingsDocument(node.context());
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    const JsonValue d = document();
    // Walks the settings table itself, so a setting added there is checked without touching this
    // test. The widget of a row decides what is expected: a password row must be absent, and every
    // other row present under its section.
    for (const Setting& s : settingsTable()) {
        const JsonValue* section = d.member(sectionName(s.section));
        ASSERT_NE(section, nullptr) << sectionName(s.section);
        const bool shown = section->member(s.key) != nullptr;
        EXPECT_EQ(shown, s.row.widget != PageWidget::password) << s.key;
    }
    // Values in their JSON kinds, as the file spells them.
    EXPECT_EQ(d.member("Server")->member("serverPort")->type, JsonValue::Type::number);
    EXPECT_EQ(d.member("Server")->member("autoServe")->type, JsonValue::Type::boolean);
    EXPECT_EQ(d.member("Server")->member("authType")->text, "cookie");
    EXPECT_EQ(d.member("Server")->member("networkID")->text, std::string(32, '0'));
    // The key allowHTML exists in both Server1 and Server2 with different starting values, so the
    // key alone would not say which one is meant.
    EXPECT_TRUE(d.member("Server1")->member("allowHTML")->flag);
    EXPECT_FALSE(d.member("Server2")->member("allowHTML")->flag);
    EXPECT_TRUE(d.member("Notify")->member("TrackInfo")->flag);
    // The size is asserted first because the lines after it index the second entry.
    ASSERT_EQ(d.member("Filter")->items.size(), 2u);
    EXPECT_EQ(d.member("Filter")->items[1].member("ip")->text, "127.0.0.1");
    EXPECT_TRUE(d.member("Filter")->items[1].member("direct")->flag);
    EXPECT_EQ(d.member("Mount")->type, JsonValue::Type::array);
}

TEST_F(SettingsInterface, ABadValueChangesNothingAndNamesItsKeyAndWhy)
{
    // Each row is one refused body. json selects how the body is read, and key is the name the
    // answer must give: a bare key, a dotted or indexed path such as Filter[0].ip where the key
    // alone would be unclear, or empty when the body as a whole is refused. The port rows sit
    // around the range 1 to 65534, with 0 and 65535 just outside it. The rootMsg row with a line
    // break would otherwise put a second setting into the file. In the last row the offset 16 is
    // the end of the body, which is 16 characters long.
    const struct {
        std::string body;
        bool json;
        const char* key;
        const char* reason;  // the start of it
    } cases[] = {
        {"maxBitrate=abc", false, "maxBitrate", "not a number (a number of 0 or more)"},
        {"maxBitrate=12&maxStreams=1.5", false, "maxStreams", "not a number"},
        {R"({"maxBitrate": 1.5})", true, "maxBitrate", "not a number"},
        {R"({"maxBitrate": 99999999999})", true, "maxBitrate", "out of range (a number of 0 or more)"},
        {"serverPort=70000", false, "serverPort", "out of range (a number from 1 to 65534)"},
        {"serverPort=0", false, "serverPort", "out of range (a number from 1 to 65534)"},
        {"serverPort=65535", false, "serverPort", "out of range (a number from 1 to 65534)"},
        {"icyMetaInterval=20000", false, "icyMetaInterval", "out of range (a number from 0 to 16384)"},
        {"relayBroadcast=10", false, "relayBroadcast", "out of range (it would be taken as 30)"},
        {"proxyType=7", false, "proxyType", "out of range (it would be taken as 0)"},
        {"autoServe=maybe", false, "autoServe", "Yes or No"},
        {"authType=kerberos", false, "authType", "not one of its names (cookie or http-basic)"},
        {"networkID=12", false, "networkID", "32 hexadecimal digits"},
        {"rootMsg=" + std::string(300, 'x'), false, "rootMsg", "longer than 255 characters"},
        {"password=" + std::string(64, 'p'), false, "password", "longer than 63 characters"},
        {"password=", false, "password", "a password is never set empty"},
        {R"({"rootMsg": "one\r\nmaxStreams = 9"})", true, "rootMsg", "a line break"},
        {"accessLog=/etc/passwd", false, "accessLog", "set in the settings file only"},
        {"nosuch=1", false, "nosuch", "no such setting"},
        {R"({"Server": {"lookupHost": "x"}})", true, "lookupHost", "not a setting of [Server]"},
        {R"({"maxBitrate": [1]})", true, "maxBitrate", "a single value"},
        {R"({"maxBitrate": null})", true, "maxBitrate", "a single value"},
        {R"({"Server1": {"allowEverything": true}})", true, "Server1.allowEverything", "no such setting"},
        {R"({"Notify": {"TrackInfo": "sometimes"}})", true, "Notify.TrackInfo", "Yes or No"},
        {R"({"Filter": [{"ip": "2001:zz::1"}]})", true, "Filter[0].ip", "an IPv4 mask, an IPv6 address"},
        {R"({"Filter": [{"network": true}]})", true, "Filter[0].ip", "missing"},
        {R"({"Filter": [{"ip": "10.0.0.1", "trusted": true}]})", true, "Filter[0].trusted", "no such flag"},
        {R"({"Mount": [{"mount": "live", "fallback": "/b"}]})", true, "Mount[0].mount", "a mount, as /live"},
        {R"({"Mount": [{"mount": "/live"}]})", true, "Mount[0]", "an object of two texts"},
        {R"([1, 2])", true, "", "the body is not a JSON object"},
        {R"({"maxBitrate": 1)", true, "", "not JSON: expected ',' or '}' at 16"},
    };
    // Taken once, before the loop, so each case is measured against the same start: a value that
    // slips through in one case also fails the cases after it.
    const std::string before = settingsDocument(node.context());
    const std::string fileBefore = file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // A good value in front of the bad one is not applied either.
        const std::string body = c.json ? c.body : "maxIncoming=9&" + c.body;
        const SettingsChange answer = changeSettings(node.context(), body, c.json);
        EXPECT_EQ(answer.status, 400);
        JsonValue refusal;
        std::string why;
        ASSERT_TRUE(JsonValue::parse(answer.body, refusal, why)) << answer.body;
        EXPECT_EQ(refusal.member("key")->text, c.key);
        // rfind() with position 0 can match only at the start, so this is a "starts with" test and
        // leaves room for the rest of a longer reason.
        EXPECT_EQ(refusal.member("reason")->text.rfind(c.reason, 0), 0u) << refusal.member("reason")->text;
        // The error text is the key and the reason joined by a colon, as in "networkID: 32
        // hexadecimal digits...", or the reason alone when there is no key to name.
        EXPECT_EQ(refusal.member("error")->text,
                  std::string(c.key).empty() ? refusal.member("reason")->text
                                             : std::string(c.key) + ": " + refusal.member("reason")->text);
        EXPECT_EQ(settingsDocument(node.context()), before);
        EXPECT_EQ(file(), fileBefore);
    }
}

TEST_F(SettingsInterface, WhatItNamesIsAppliedLikeTheFormAndSaved)
{
    // A broadcast, which a new broadcaster message reaches as from the form.
    ChannelInfo info;
    info.name.set("On Air");
    info.id.id[0] = 7;
    Channel* cast = node.channels.newChannel(info);
    ASSERT_NE(cast, nullptr);
    // Role and status are both set by hand, as no real broadcaster connects here.
    cast->role = ChannelRole::BROADCAST;
    cast->setStatus(ChannelStatus::BROADCAST);

    const uint16_t oldPort = node.settings.serverPort;
    // Cleared first, so that finding it true later can only be the work of this change.
    node.state.restartServers = false;
    // The body mixes keys at the top level with keys inside their section, and gives Yes/No
    // settings both as JSON booleans and as the text "No", to show that each spelling is taken.
    const SettingsChange answer = changeSettings(node.context(), R"({
        "maxBitrate": 256, "Server": {"serverPort": 17144, "authType": "http-basic"},
        "Client": {"lookupHost": "root.example:7144", "autoConnect": false},
        "broadcastMsg": "Now: jazz", "logDebug": true, "maxStreams": 0,
        "Server2": {"allowHTML": true}, "Notify": {"TrackInfo": "No"},
        "Filter": [{"ip": "255.255.255.255", "network": true}, {"ip": "2001:db8::/32", "ban": true, "network": true}],
        "Mount": [{"mount": "/live", "fallback": "/backup"}]})",
                                                 true);
    ASSERT_EQ(answer.status, 200) << answer.body;
    JsonValue result;
    std::string why;
    ASSERT_TRUE(JsonValue::parse(answer.body, result, why)) << why;
    std::vector<std::string> changed;
    for (const JsonValue& k : result.member("changed")->items) changed.push_back(k.text);
    // Settings from Server and Client are listed by their own key, while Server2, Notify, Filter
    // and Mount are listed once under the section name. The order is that of the body.
    EXPECT_EQ(changed, (std::vector<std::string>{"maxBitrate", "serverPort", "authType", "lookupHost", "autoConnect",
                                                 "broadcastMsg", "logDebug", "Server2", "Notify", "Filter", "Mount"}))
        << answer.body << " (maxStreams was 0 already)";
    EXPECT_TRUE(result.member("saved")->flag);

    EXPECT_EQ(node.settings.maxBitrate, 256);
    EXPECT_EQ(node.settings.serverPort, 17144);
    // Guards the check below: if the node had already used 17144, the request would not be a
    // change of port.
    EXPECT_NE(oldPort, 17144);
    EXPECT_TRUE(node.state.restartServers) << "a new port moves the listeners";
    EXPECT_EQ(node.settings.authType, NodeSettings::authHttpBasic);
    EXPECT_STREQ(node.settings.lookupHost.get().text(), "root.example:7144");
    EXPECT_FALSE(node.settings.autoConnect);
    EXPECT_STREQ(cast->infoCopy().comment.text(), "Now: jazz") << "the broadcasting channel carries the new message";
    EXPECT_TRUE(node.settings.allowServer2 & NodeSettings::allowHTML);
    EXPECT_FALSE(node.settings.notifyMask & NodeSettings::notifyTrackInfo);
    // The list sent replaces the old one. A freshly loaded node already has two filters, so
    // appending would give four.
    EXPECT_EQ(node.settings.filters.count(), 2);
    // One notice for the whole request, although it changed eleven names.
    EXPECT_EQ(recorder.settingsChanges(), 1) << "the front end shows the new settings";

    const std::string saved = file();
    for (const char* line : {"maxBitrate = 256\r\n", "serverPort = 17144\r\n", "authType = http-basic\r\n",
                             "lookupHost = root.example:7144\r\n", "broadcastMsg = Now: jazz\r\n", "logDebug = Yes\r\n",
                             "ip = 2001:db8::/32\r\n", "fallback = /backup\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line;

    // The document, sent back as it is, changes nothing.
    const std::string again = settingsDocument(node.context());
    const SettingsChange same = changeSettings(node.context(), again, true);
    EXPECT_EQ(same.status, 200) << same.body;
    // Every value equals the present one, so nothing is listed as changed, yet the answer still
    // reports success and saved.
    EXPECT_EQ(same.body, R"({"changed":[],"saved":true})");
    EXPECT_EQ(settingsDocument(node.context()), again);
}

TEST_F(SettingsInterface, AFormBodyNamesKeysAsTheSettingsFileDoes)
{
    // The values are form-encoded: "%3A" has to arrive as a colon, "+" as a space and "%21" as an
    // exclamation mark.
    const SettingsChange answer = changeSettings(
        node.context(), "lookupHost=root.example%3A7144&rootMsg=Hello+there%21&autoIDLEkill=Yes&authType=http",
        false);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_STREQ(node.settings.lookupHost.get().text(), "root.example:7144");
    EXPECT_STREQ(node.settings.rootMsg.get().text(), "Hello there!");
    EXPECT_TRUE(node.settings.autoIDLEkill);
    EXPECT_EQ(node.settings.authType, NodeSettings::authHttpBasic) << "the form's name of a choice is taken too";
    // The file holds the decoded text, not the encoded form in which it was sent.
    EXPECT_NE(file().find("rootMsg = Hello there!\r\n"), std::string::npos);
}

}  // namespace
