// The admin pages rendered into memory from real managers, a real servent table
// and fake services: their frame, their texts, what they show of the node's
// state, and that nothing from outside can add markup.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/AdminPages.h"
#include "admin/HtmlWriter.h"
#include "admin/PageTexts.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitList.h"
#include "channel/HitListTable.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/StatCounters.h"
#include "core/TextUtil.h"
#include "formats/TextEncoding.h"
#include "node/Node.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "stream/TitleUpdate.h"
#include "servent/ServentTable.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"
#include "support/FilterSetup.h"

namespace {

// Turns a UTF-8 literal from this source into the bytes a page is expected to carry. When
// toLocalCharset gives back nothing the text is returned unchanged, so plain ASCII expectations
// can go through here too.
std::string sjis(const char* utf8)
{
    std::unique_ptr<char[]> local = toLocalCharset(utf8);
    return local ? std::string(local.get()) : std::string(utf8);
}

// Counts matches that do not overlap, because the search resumes behind the whole match: "aaaa"
// holds "aa" twice, not three times. The part must not be empty, since the search would then stay
// at one position and the loop would not end.
size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Position of part in text, or npos; for order checks.
size_t at(const std::string& text, const std::string& part) { return text.find(part); }

// A text no outside value may ever bring into a page as it stands.
constexpr const char* hostileName = "<script>alert(\"x\")</script>&'";

// Each test gets its own instance, so its own node, clock and page buffer. A test sets up
// managers, servents and settings through the aliases, passes a page writer to render() and
// searches the returned bytes, response headers included. What lives outside the node (charset
// converter, log switches, counters, log) is put back by the constructor and destructor.
class AdminPagesTest : public ::testing::Test {
protected:
    AdminPagesTest()
    {
        // The expected texts are built by sjis() with this same function, so page and expectation
        // agree byte for byte only while it is installed here.
        setLocalCharsetConverter(toLocalCharset);
        fake.stats().reset();
        // Uptime is counted from this moment on the fake clock, so a test that advances the clock
        // by 10920 seconds can expect exactly "3 hour, 2 min".
        node.state.startTime = fake.getTime();
        node.state.ownIP = ipOf(192, 0, 2, 7);
        // 8 MiB, allocated once per test and reused for each render. A page that reached the end
        // would be caught by the size check in render().
        buffer.resize(8 << 20);
    }

    // Runs before the members are destroyed, so the channels are emptied while the node and the
    // services it refers to still exist. The log switches and the converter are cleared as well,
    // so that no later test starts with this one's settings.
    ~AdminPagesTest() override
    {
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) cm->channel(i).reset();
        fake.log().clear();
        logSwitches().mask = 0;
        fake.stats().reset();
        setLocalCharsetConverter(nullptr);
    }

    // Renders one page for a client at remote; every element the page opens
    // must be closed again.
    std::string render(const std::function<void(AdminContext&)>& write, uint32_t remote = loopbackIp)
    {
        // A new stream starts at position 0 on every call, so a second render in the same test
        // overwrites the first. Callers keep the returned copy, never a pointer into the buffer.
        BufferStream out(buffer.data(), int32_t(buffer.size()));
        HtmlWriter page("Velmoray on 192.0.2.7:7144", out);
        AdminContext ctx(node.context(), out, page, "", HostAddr(remote, 40000));
        write(ctx);
        EXPECT_EQ(page.openDepth(), 0) << "unclosed elements";
        // The comparison is strict because a page that ends exactly at the buffer's end cannot be
        // told from one that was cut there.
        EXPECT_LT(out.pos, out.size) << "page overflowed the test buffer";
        // Copies only up to the write position; behind it may lie the rest of an earlier, longer
        // page, which would otherwise satisfy or break a search.
        return std::string(reinterpret_cast<const char*>(buffer.data()), size_t(out.pos));
    }

    // Describes an MP3 channel with an id generated for this call, so two descriptions with the
    // same name still stand for two channels. A test that needs another type or protocol changes
    // the result before it announces or adds it.
    ChannelInfo describe(const char* name, int32_t bitrate = 128, const char* genre = "rock")
    {
        ChannelInfo info;
        info.name.set(name);
        info.genre.set(genre);
        info.bitrate = bitrate;
        info.contentType = ContentType::MP3;
        info.id.generate(fake);
        return info;
    }

    // A hit list for info with one hit per entry of hosts (last octet); the
    // clock moves a second between hits.
    void announce(const ChannelInfo& info, std::initializer_list<int> hosts, bool busy = false)
    {
        // The order of the entries matters: each hit is stored a second after the one before, so
        // the last host is the newest, which is what the order on the channel page is checked
        // against.
        for (int h : hosts) {
            ChannelHit hit;
            hit.init();
            hit.host = HostAddr(ipOf(10, 0, 0, h), 7144);
            hit.busy = busy;
            hit.listeners = 2;
            // Hops follow the last octet so that each host can be recognised by its hop count:
            // hosts 3 and 5 give the range "[3/5]" in the channel list.
            hit.hops = uint32_t(h);
            // A fatal assertion needs a function returning void, and it leaves only this helper,
            // not the test that called it.
            ASSERT_TRUE(cm->hitLists().storeHit(info, hit));
            fake.advance(1);
        }
    }

    // Puts a channel into the wanted state directly, so pages can show it as receiving or
    // broadcasting without a real source. The reference points into the manager's slots, so it is
    // good for changing the channel until the fixture resets it.
    Channel& addChannel(const ChannelInfo& info, ChannelStatus status)
    {
        Channel* ch = cm->newChannel(info);
        EXPECT_NE(ch, nullptr);
        ch->setStatus(status);
        return *ch;
    }

    // Declared ahead of the node, which is built from both fakes. Members are destroyed in reverse
    // order, so the node goes first and never outlives the services it was given.
    FakeServices fake;
    RecordingAppHost recorder;
    // A whole node on the fake services, none of its threads started.
    Node node{fake, recorder};
    // These three are only views into the node and must stay below it, since members are
    // initialised in the order of their declaration.
    NodeSettings& sm = node.settings;
    ServentTable& table = node.servents;
    ChannelManager* cm = &node.channels;
    std::vector<uint8_t> buffer;
};

// ---- The catalogue -------------------------------------------------------------

struct CatalogueCase {
    // Names the page in the failure trace, since all cases run inside one test.
    const char* name;
    std::function<void(AdminContext&)> write;
    int32_t menu;  // the bold menu item; 0 for a bar with none bold; -1 hidden; -2 no bar at all
    // Whether the page must carry the refresh line. The test compares in both directions, so a
    // refresh on a page marked false fails just like a missing one on a page marked true.
    bool refreshes;
    std::vector<std::string> texts;  // UTF-8; compared in Shift_JIS
};

// Gives the link behind a menu item so the test can check that the right item is bold, not merely
// that one is. The empty default is never searched for, because pages without a bold item are
// handled before this is called.
const char* menuAddress(int32_t menu)
{
    switch (menu) {
    case menuIndex: return "/admin?page=index";
    case menuChannels: return "/admin?page=chans";
    case menuMyChannels: return "/admin?page=mychans";
    case menuBroadcast: return "/admin?page=broadcast";
    case menuConnections: return "/admin?page=connections";
    case menuSettings: return "/admin?page=settings";
    case menuLog: return "/admin?page=viewlog";
    case menuLogout: return "/admin?page=logout";
    default: return "";
    }
}

// Built anew for each call. Writers that take only the context are listed directly; those with
// further arguments are wrapped in a lambda that fixes them, here with no search terms and no
// known channel.
std::vector<CatalogueCase> catalogue()
{
    // An id that matches no channel, so the "chaninfo" case checks that the frame and menu appear
    // even without anything to describe. The lambda captures it by value because it is called
    // after this function has returned.
    UniqueId none;
    return {
        {"index", writeIndexPage, menuIndex, true,
         {"<b>Information</b>", "<b>Bandwidth</b>", "<b>Useful Link</b>", "<b>Network Hits Stats</b>", "Server IP",
          "Host cache (Servents)", "Packets/sec", "Total FireWalled"}},
        {"chans", [](AdminContext& c) { writeChannelsPage(c, sortByName, false, ChannelInfo()); }, menuChannels,
         false,
         {"value=\"  Search  \"", "-All Genre-", "Electronica", "No channels found", "Bitrate (kb/s)"}},
        {"mychans", writeMyChannelsPage, menuMyChannels, true, {"<b>Stream</b>", "<b>Keep</b>"}},
        {"broadcast", writeBroadcastPage, menuBroadcast, false,
         {"<b>External Source</b>", "URL (Required)", "value=\"Create Relay\"", "<b>Sync</b>",
          "value=\"fetch\""}},
        {"connections", writeConnectionsPage, menuConnections, true,
         {"<b>IP:Port (net)</b>", "<b>Queue<br>(nrm/pri)</b>", "<b>Kbits/s</b>"}},
        {"settings", writeSettingsPage, menuSettings, false,
         {"サーバー", "クライアント", "ネットワーク", "リレー", "フィルター", "セキュリティ", "認証方式", "ログ",
          "最大 1チャンネルあたりの送信数 [8]", "最大 送信バンド幅 [640] (Kbits/s)", "HTML 更新間隔 (sec)",
          "value=\"設定を保存\"", "value=\"apply\"", "No Proxy", "(only for HTTP/1.1 and SOCKS5)",
          "Lookup Host: to join a network, a node of it as host:port", "starts a network of its own"}},
        {"viewlog", writeLogPage, menuLog, false, {}},
        {"logout", writeLogoutPage, menuLogout, false, {"value=\"終了する\"", "value=\"shutdown\""}},
        {"viewnet", writePacketsPage, menuNone, false,
         {"<b>Packets</b>", "<b>In %</b>", "Broadcasted", "Hops 10", "Avg. Size", "cmd=clear&packets=1"}},
        {"chaninfo", [none](AdminContext& c) { writeChannelInfoPage(c, none, false); }, menuNone, true, {}},
        {"login", writeLoginPage, menuHidden, false,
         {"<b>Login</b>", "action=\"/admin?\"", "input name=\"pass\" size=\"10\" type=\"password\"",
          "value=\"login\""}},
        {"winamp-settings", writeCompactSettingsPage, -2, false, {"value=\"Save Settings\"", "value=\"apply\""}},
        {"winamp-chans", [](AdminContext& c) { writeCompactChannelsPage(c, "", "", false); }, -2, true,
         {"Velmoray Channel", "Searching...", "value=\"Stop Search\""}},
        {"shutdown", writeShutdownPage, -2, false, {"Velmoray will shutdown in 3 seconds"}},
    };
}

// Holds every catalogued page to the same rules: a complete response, one menu bar or none, at
// most one bold item, and its own texts in Shift_JIS. A new page is covered by adding a line to
// catalogue().
TEST_F(AdminPagesTest, EveryPageHasItsFrameMenuRefreshAndTexts)
{
    // An interval chosen for this test, so a refresh line with another number shows that the page
    // did not read the setting.
    sm.refreshHTML = 7;
    for (const CatalogueCase& page : catalogue()) {
        SCOPED_TRACE(page.name);
        std::string html = render(page.write, ipOf(192, 0, 2, 50));

        // Searching backwards from position 0 can match only there, so this tests that the
        // response begins with the status line.
        EXPECT_EQ(html.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
        EXPECT_NE(html.find("Content-Type: text/html\r\n"), std::string::npos);
        EXPECT_NE(html.find("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\">"),
                  std::string::npos);
        EXPECT_NE(html.find("<title>Velmoray on 192.0.2.7:7144</title>"), std::string::npos);
        // The distance from the last closing tags to the end must be their own length, 14
        // characters, so nothing may follow them, not even a line break.
        EXPECT_EQ(html.size() - html.rfind("</body></html>"), std::string("</body></html>").size());
        EXPECT_EQ(html.find("<meta http-equiv=\"refresh\" content=\"7\">") != std::string::npos, page.refreshes);

        // The link to the settings stands for the whole bar: none means the page has no bar, one
        // means it was written exactly once.
        size_t menuLinks = countOf(html, "href=\"/admin?page=settings\"");
        // Covers both -1 and -2. The two differ only in the grey row, which is checked further
        // down for the hidden bar alone.
        if (page.menu <= -1) {
            EXPECT_EQ(menuLinks, 0u);
        } else {
            EXPECT_EQ(menuLinks, 1u);
            EXPECT_NE(html.find("<div align=\"center\"><font size=\"+3\">Velmoray-jp</font> v0.119D</div>"),
                      std::string::npos);
            for (const char* label : {"情報", "全チャンネル表示", "リレーチャンネル表示", "放送状況", "接続状況", "設定",
                                      "ログ閲覧", "ログアウト"})
                EXPECT_NE(html.find(sjis(label) + "</"), std::string::npos) << "menu texts are Shift_JIS";
            // A bold menu item is recognised by the end of its link followed directly by the bold
            // tag. The count covers the whole page, so a page body that writes a link in this form
            // would be counted as well.
            size_t bold = countOf(html, "\" ><b>");
            if (page.menu == menuNone) {
                EXPECT_EQ(bold, 0u);
            } else {
                EXPECT_EQ(bold, 1u);
                EXPECT_NE(html.find(std::string("<a href=\"") + menuAddress(page.menu) + "\" ><b>"), std::string::npos);
            }
        }
        // A hidden bar still leaves its empty grey row. Pages marked -2 have no such requirement
        // and are not checked for it.
        if (page.menu == menuHidden) {
            EXPECT_NE(html.find("<tr bgcolor=\"#CCCCCC\"><td></td></tr>"), std::string::npos);
        }
        // The catalogue's texts are UTF-8 like this source, so they are converted before the
        // search; the message prints the unconverted one to keep it readable.
        for (const std::string& text : page.texts) EXPECT_NE(html.find(sjis(text.c_str())), std::string::npos) << text;
    }
}

// Renders the same page twice, first with nothing to announce and then with both an update address
// and a root message, to fix what the frame adds and where.
TEST_F(AdminPagesTest, FrameGoesStraightToTheMenuWithoutNoticeOrMessage)
{
    std::string plain = render([](AdminContext& c) { writeLogoutPage(c); });
    // The title and the menu table are matched as one string, so even an empty element left
    // between them would fail.
    EXPECT_NE(plain.find("v0.119D</div><table width=\"100%\"><tr bgcolor=\"#CCCCCC\">"), std::string::npos);
    EXPECT_EQ(plain.find("Attention"), std::string::npos);

    // Either setting alone would do for its own part; both are set together so that their order
    // can be checked: the notice, then the message, then the menu.
    node.state.updateURL.set("http://update.example/");
    sm.rootMsg.set("Root says hello");
    std::string noticed = render([](AdminContext& c) { writeLogoutPage(c); });
    EXPECT_NE(noticed.find("<font color=\"#FF0000\"><h2 align=\"center\">! Attention !</h2>"), std::string::npos);
    EXPECT_NE(noticed.find("<a href=\"/admin?cmd=upgrade\" >Click here to update your client</a>"), std::string::npos);
    EXPECT_NE(noticed.find("<h3 align=\"center\">Root&#x20;says&#x20;hello</h3>"), std::string::npos);
    EXPECT_LT(at(noticed, "Attention"), at(noticed, "Root&#x20;says"));
    EXPECT_LT(at(noticed, "Root&#x20;says"), at(noticed, "<tr bgcolor=\"#CCCCCC\">"));
}

// Shows that rendering the shutdown page is itself the action that starts the countdown, and that
// the logout button depends on both the client's address and the way of logging in.
TEST_F(AdminPagesTest, ShutdownStartsTheCountdownAndLogoutOffersWhatTheClientMayDo)
{
    // Set to zero first, so the 3 found afterwards can only come from rendering the page.
    node.state.shutdownCountdown = 0;
    std::string shutdown = render(writeShutdownPage);
    EXPECT_EQ(node.state.shutdownCountdown, 3);
    EXPECT_NE(shutdown.find("<h1 align=\"center\">Velmoray will shutdown in 3 seconds</h1>"), std::string::npos);

    const std::string logoutButton = "value=\"Logout\"";
    // The button appears only for a remote client under cookie login. The same client under HTTP
    // Basic and a loopback client under cookies must both go without it.
    sm.authType = NodeSettings::authCookie;
    EXPECT_NE(render(writeLogoutPage, ipOf(192, 0, 2, 50)).find(logoutButton), std::string::npos);
    EXPECT_EQ(render(writeLogoutPage, loopbackIp).find(logoutButton), std::string::npos);
    sm.authType = NodeSettings::authHttpBasic;
    EXPECT_EQ(render(writeLogoutPage, ipOf(192, 0, 2, 50)).find(logoutButton), std::string::npos);
}

// ---- Outside texts ---------------------------------------------------------------

TEST_F(AdminPagesTest, HostileTextsShowEscapedOnEveryPage)
{
    // Puts the same text into every field an outsider or a setting can fill, then renders each
    // page that could show one of them. A new field shown on a page should be added here as well.
    ChannelInfo info = describe(hostileName);
    info.desc.set(hostileName);
    info.genre.set(hostileName);
    // Unlike the others this value goes for a link: its quote and angle bracket would end an href
    // attribute if they were written as they stand.
    info.url.set("http://a.example/?q=\"><script>");
    info.track.artist.set(hostileName);
    info.track.title.set(hostileName);
    info.comment.set(hostileName);
    // Stores the description in a hit list, which the pages listing the network's channels read;
    // the channel added below serves those that show the node's own.
    announce(info, {1});
    // The agent is set in the list itself, since announce() leaves it empty.
    cm->hitLists().withHitList(info.id, [](HitList& list) { list.hits[0].setAgent("<b>agent\""); });
    Channel& ch = addChannel(info, ChannelStatus::BROADCAST);
    ch.sourceURL.set(hostileName);
    sm.lookupHost.set(hostileName);
    sm.proxyHost.set(hostileName);
    sm.proxyLogin.set(hostileName);
    sm.rootMsg.set(hostileName);
    sm.isRoot = true;
    cm->broadcastMsg.set(hostileName);
    // Without this switch the error line would not be recorded, and the log page would have
    // nothing to escape.
    logSwitches().mask = LogSwitches::errorsBit;
    logErrorMessage("%s", hostileName);
    Servent& slot = table.slot(0);
    slot.type = Servent::typeIn;
    copyText(slot.agent, hostileName);

    const std::vector<std::pair<const char*, std::function<void(AdminContext&)>>> pages = {
        {"index", writeIndexPage},
        {"chans", [](AdminContext& c) { writeChannelsPage(c, sortByName, false, ChannelInfo()); }},
        {"mychans", writeMyChannelsPage},
        {"broadcast", writeBroadcastPage},
        {"connections", writeConnectionsPage},
        {"settings", writeSettingsPage},
        {"winamp-settings", writeCompactSettingsPage},
        {"viewlog", writeLogPage},
        {"chaninfo relayed", [&](AdminContext& c) { writeChannelInfoPage(c, info.id, true); }},
        {"chaninfo listed", [&](AdminContext& c) { writeChannelInfoPage(c, info.id, false); }},
        {"winamp-chans", [](AdminContext& c) { writeCompactChannelsPage(c, hostileName, "name", true); }},
    };
    // Each page has to pass both ways: the raw forms must be missing and the escaped form must be
    // there.
    for (const auto& [name, write] : pages) {
        SCOPED_TRACE(name);
        std::string html = render(write);
        // The only script is the page's own refresh, on the pages with players.
        const std::string ownScript = "<script>(function(){var wait=";
        // Cuts the page's own script from its start through its closing tag, whose length is the
        // 9. What remains may then hold no script tag at all, which keeps the check below simple.
        if (size_t own = html.find(ownScript); own != std::string::npos)
            html.erase(own, html.find("</script>", own) + 9 - own);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_EQ(html.find("alert(\""), std::string::npos);
        EXPECT_EQ(html.find("<b>agent"), std::string::npos);
        // Proves that the text was shown and not just dropped, which the checks before it would
        // also accept. Markup characters appear as their hexadecimal codes, so "<" is "&#x3C;" and
        // "(" is "&#x28;".
        EXPECT_NE(html.find("&#x3C;script&#x3E;alert&#x28;&#x22;x&#x22;&#x29;"), std::string::npos);
    }
    // The fixture's destructor resets channels but no servent slots, so the slot filled above is
    // given back here.
    slot.reset(true);
}

// The pages' own players: one per channel a browser can play, on the
// channel's stream address; those pages keep their refresh for browsers
// without scripts and otherwise refresh only while nothing plays.
TEST_F(AdminPagesTest, ChannelPagesCarryAPlayerForWhatBrowsersPlay)
{
    // Differs from the interval in other tests, and is looked for twice: in the refresh line
    // inside noscript and as the script's own waiting time.
    sm.refreshHTML = 6;
    const struct {
        ContentType type;
        const char* extension;  // of the player's address; null: no player
    } cases[] = {
        {ContentType::MP3, "mp3"},  {ContentType::OGG, "ogg"},    {ContentType::UNKNOWN, "stream"},
        {ContentType::RAW, "stream"}, {ContentType::WMA, nullptr}, {ContentType::WMV, nullptr},
        {ContentType::NSV, nullptr}, {ContentType::MPG, nullptr},  {ContentType::MOV, nullptr},
    };
    // One channel at a time, with both pages that can carry a player rendered for each type. WMA,
    // WMV, NSV, MPG and MOV channels must still be listed, only without an audio element.
    for (const auto& c : cases) {
        SCOPED_TRACE(getTypeName(c.type));
        ChannelInfo info = describe("Player");
        info.contentType = c.type;
        Channel& ch = addChannel(info, ChannelStatus::BROADCAST);
        UniqueId::Text id(info.id);
        // The start of the player element up to the extension. For a type without a player it ends
        // at the dot and is not searched for.
        const std::string player = "<audio controls preload=\"none\" src=\"/stream/" + std::string(id.text) + "." +
                                   (c.extension ? c.extension : "");
        const std::string mine = render(writeMyChannelsPage);
        const std::string detail = render([&](AdminContext& a) { writeChannelInfoPage(a, info.id, true); });
        for (const std::string& html : {mine, detail}) {
            EXPECT_EQ(countOf(html, "<audio "), c.extension ? 1u : 0u);
            if (c.extension) {
                EXPECT_NE(html.find(player + "\"></audio>"), std::string::npos) << html;
            }
            // The refresh sits inside noscript and the script follows at once, also for types
            // without a player, so the kind of page decides this and not the channel.
            EXPECT_NE(html.find("<noscript><meta http-equiv=\"refresh\" content=\"6\"></meta></noscript><script>"),
                      std::string::npos);
            EXPECT_NE(html.find("var wait=6,"), std::string::npos);
        }
        // Empties the slot before the next type. The list page shows all the node's channels, so a
        // playable one left behind would be counted again.
        ch.reset();
    }
    // A page without players refreshes by its refresh line alone.
    const std::string index = render(writeIndexPage);
    EXPECT_EQ(index.find("<script"), std::string::npos);
    EXPECT_EQ(index.find("<noscript>"), std::string::npos);
}

// Checks both sides of the conversion: the name is present in Shift_JIS and its UTF-8 bytes are
// nowhere on the page. Either check alone would miss a page that writes both.
TEST_F(AdminPagesTest, OutsideTextsComeOutInShiftJis)
{
    ChannelInfo info = describe("日本語チャンネル");
    announce(info, {1});
    std::string html = render([](AdminContext& c) { writeChannelsPage(c, sortByName, false, ChannelInfo()); });
    EXPECT_NE(html.find("<b>" + sjis("日本語チャンネル") + "</b>"), std::string::npos);
    EXPECT_EQ(html.find("日本語"), std::string::npos) << "no UTF-8 on the wire";
}

TEST_F(AdminPagesTest, LongTextsAreEscapedWhole)
{
    // Every byte escapes to six characters: far more than one FixedString holds.
    std::string text(200, ' ');
    // A marker behind the 200 spaces. They grow to 1200 characters, and only if the last of them
    // is still followed by "end" was nothing lost at the tail.
    text += "end";
    std::string html = render([&](AdminContext& c) {
        c.page.openElement("p");
        writeHtmlText(c.page, text.c_str());
        c.page.closeElement();
    });
    // An exact count, so a space dropped or doubled where the text is split into pieces shows up
    // as 199 or 201.
    EXPECT_EQ(countOf(html, "&#x20;"), 200u);
    EXPECT_NE(html.find("&#x20;end</p>"), std::string::npos);

    // A UTF-8 character across a piece boundary still converts.
    std::string mixed(39, 'a');
    // Each of these characters takes three bytes in UTF-8, so after 39 letters the first one fills
    // bytes 39 to 41. A cut after 40 or 41 bytes would split it, and neither half could be
    // converted.
    mixed += "日本";
    std::string converted = render([&](AdminContext& c) {
        c.page.openElement("p");
        writeHtmlText(c.page, mixed.c_str());
        c.page.closeElement();
    });
    EXPECT_NE(converted.find(std::string(39, 'a') + sjis("日本") + "</p>"), std::string::npos);
}

// ---- All channels ------------------------------------------------------------------

// The order in which the named channels appear in html.
std::vector<std::string> orderOf(const std::string& html, const std::vector<std::string>& names)
{
    // Pairs each name with its position so that plain sorting puts them in page order. A name that
    // is not shown is left out, so comparing the result also proves which channels are missing.
    std::vector<std::pair<size_t, std::string>> found;
    for (const std::string& n : names) {
        // The bold tags keep a name from being found inside another text, such as a search field
        // that repeats it.
        size_t p = html.find("<b>" + n + "</b>");
        if (p != std::string::npos) found.push_back({p, n});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> order;
    for (auto& f : found) order.push_back(f.second);
    return order;
}

TEST_F(AdminPagesTest, ChannelListSortsByEveryKeyInBothDirections)
{
    // The mixed case is deliberate input: by byte value "Bravo" would come before "alpha" and
    // "Rock" before "ambient", so the expected orders hold only if letter case is ignored.
    ChannelInfo a = describe("alpha", 64, "jazz"), b = describe("Bravo", 320, "ambient"), c = describe("charlie", 128, "Rock");
    a.contentType = ContentType::OGG;
    b.contentType = ContentType::WMA;
    c.contentType = ContentType::MP3;
    // The three lists get 2, 1 and 3 hosts. With two listeners on every hit that makes 4, 2 and 6
    // listeners, so both keys expect the same order.
    announce(a, {1, 2});
    announce(b, {3});
    announce(c, {4, 5, 6});
    const std::vector<std::string> names = {"alpha", "Bravo", "charlie"};

    // Here "up" means the largest first: bitrates run 320, 128, 64, and names run from "charlie"
    // to "alpha".
    const struct {
        int32_t key;
        bool up;
        std::vector<std::string> order;
    } cases[] = {
        {sortByName, false, {"alpha", "Bravo", "charlie"}},
        {sortByName, true, {"charlie", "Bravo", "alpha"}},
        {sortByBitrate, true, {"Bravo", "charlie", "alpha"}},
        {sortByBitrate, false, {"alpha", "charlie", "Bravo"}},
        {sortByHosts, true, {"charlie", "alpha", "Bravo"}},
        {sortByHosts, false, {"Bravo", "alpha", "charlie"}},
        {sortByListeners, true, {"charlie", "alpha", "Bravo"}},
        {sortByType, false, {"charlie", "alpha", "Bravo"}},  // MP3, OGG, WMA
        {sortByGenre, false, {"Bravo", "alpha", "charlie"}},  // ambient, jazz, Rock
        {sortByGenre, true, {"charlie", "alpha", "Bravo"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "key " << t.key << (t.up ? " up" : ""));
        std::string html = render([&](AdminContext& ctx) { writeChannelsPage(ctx, t.key, t.up, ChannelInfo()); });
        EXPECT_EQ(orderOf(html, names), t.order);
        // The column headings link to the opposite of the current direction, so a second click
        // turns the list round. All five of those links must change together.
        const char* offered = t.up ? "dir=down" : "dir=up";
        EXPECT_EQ(countOf(html, offered), 5u);
        EXPECT_NE(html.find(std::string("<b><a href=\"/admin?page=chans&sort=hosts&") + offered + "\">Hits</a></b>"),
                  std::string::npos);
        EXPECT_EQ(html.find("No channels found"), std::string::npos);
    }
}

TEST_F(AdminPagesTest, ChannelListRowShowsCountsAndHonoursTheSearchTerms)
{
    ChannelInfo a = describe("alpha", 64, "jazz"), b = describe("bravo", 96, "rock");
    announce(a, {3, 5});
    // Changes the stored hits in place, one flag of each kind in total, so that every one of the
    // three counts in the row is 1.
    cm->hitLists().withHitList(a.id, [](HitList& list) {
        list.hits[0].firewalled = 1;
        list.hits[1].stable = 1;
        list.hits[1].busy = 1;
    });
    announce(b, {1});

    std::string all = render([](AdminContext& c) { writeChannelsPage(c, sortByName, false, ChannelInfo()); });
    // Two hits with two listeners each give "4 / 2"; the single firewalled, stable and busy marks
    // give "(1/1/1)"; hops 3 and 5 give the range.
    EXPECT_NE(all.find("<td><b>4 / 2</b> (1/1/1) [3/5]</td>"), std::string::npos);
    EXPECT_NE(all.find("<td>jazz</td><td>64</td><td>MP3</td>"), std::string::npos);

    ChannelInfo terms;
    // Written in capitals while the channel has "rock", so the search has to ignore case.
    terms.genre.set("ROCK");
    std::string rock = render([&](AdminContext& c) { writeChannelsPage(c, sortByName, false, terms); });
    EXPECT_EQ(orderOf(rock, {"alpha", "bravo"}), std::vector<std::string>{"bravo"});

    // Clears the genre left over from the search before; as one agreeing term is enough, it would
    // otherwise select "bravo" on its own.
    terms.init();
    terms.name.set("none such");
    terms.id = b.id;  // any one term that agrees is enough
    std::string byId = render([&](AdminContext& c) { writeChannelsPage(c, sortByName, false, terms); });
    EXPECT_EQ(orderOf(byId, {"alpha", "bravo"}), std::vector<std::string>{"bravo"});
    char id[UniqueId::textCapacity];
    b.id.toText(id, sizeof id);
    // The form repeats the terms it was given, so the user can refine a search. The name passes
    // through the same escaping as any other text.
    EXPECT_NE(byId.find(std::string("input name=\"id\" size=\"34\" type=\"text\" value=\"") + id + "\""),
              std::string::npos);
    EXPECT_NE(byId.find("input name=\"name\" type=\"text\" value=\"none&#x20;such\""), std::string::npos);

    terms.init();
    terms.name.set("zzz");
    std::string nothing = render([&](AdminContext& c) { writeChannelsPage(c, sortByName, false, terms); });
    EXPECT_NE(nothing.find("<td>No channels found</td>"), std::string::npos);
    // A search without an id must show an empty field rather than the text form of an unset id.
    EXPECT_NE(nothing.find("<input name=\"id\" size=\"34\" type=\"text\" value=\"\">"), std::string::npos);
}

// ---- This node's channels --------------------------------------------------------------

TEST_F(AdminPagesTest, RelayedAndBroadcastPagesShowTheChannelSlots)
{
    // A bitrate of 0 means it is not known, and the list shows "-" for it; the second channel has
    // 96 to check the ordinary case beside it.
    ChannelInfo relayInfo = describe("Relayed", 0);
    relayInfo.contentType = ContentType::OGG;
    Channel& relay = addChannel(relayInfo, ChannelStatus::RECEIVE);
    relay.relays = 2;
    relay.listeners = 3;
    relay.stayConnected = true;
    // Set by hand because no connection was made; the channel is only described as receiving from
    // this host.
    relay.upstreamHit.host = HostAddr(ipOf(10, 1, 2, 3), 7144);
    ChannelInfo castInfo = describe("OnAir", 96);
    castInfo.sourceProtocol = SourceProtocol::HTTP;
    Channel& cast = addChannel(castInfo, ChannelStatus::BROADCAST);
    // Source type and protocol are shown joined, so URL with HTTP is expected as "URL-HTTP:",
    // followed by the escaped address.
    cast.sourceType = SourceType::URL;
    cast.sourceURL.set("http://src.example/live");
    cast.syncNumber = 42;
    char relayId[UniqueId::textCapacity], castId[UniqueId::textCapacity];
    relayInfo.id.toText(relayId, sizeof relayId);
    castInfo.id.toText(castId, sizeof castId);

    std::string mine = render(writeMyChannelsPage);
    // The stream's address, its identifier and the page's own player of it.
    EXPECT_NE(mine.find("<td>-</td><td align=\"center\"><a href=\"/stream/" + std::string(relayId) +
                        ".ogg\" >OGG</a><br></br><font size=\"-1\">" + relayId +
                        "</font><br></br><audio controls preload=\"none\" src=\"/stream/" + relayId +
                        ".ogg\"></audio></td><td>2</td><td>3</td><td>RECEIVE</td><td>Yes</td>"),
              std::string::npos)
        << mine;
    EXPECT_NE(mine.find("<td>96</td>"), std::string::npos);
    EXPECT_NE(mine.find("<td>BROADCAST</td><td>No</td>"), std::string::npos);
    EXPECT_NE(mine.find("cmd=keep&id=" + std::string(relayId)), std::string::npos);

    std::string cast1 = render(writeBroadcastPage);
    // The play link names this node as the place to connect to, built from the address set in the
    // fixture and port 7144.
    EXPECT_NE(cast1.find("<a href=\"velmoray://pls/" + std::string(castId) + "?ip=192.0.2.7:7144\" >OnAir</a>"),
              std::string::npos);
    EXPECT_NE(cast1.find("<td>URL-HTTP:<br>http&#x3A;&#x2F;&#x2F;src&#x2E;example&#x2F;live</td><td>42</td><td>96</td>"
                         "<td>MP3</td>"),
              std::string::npos);
    // The relay is in the same manager, so its absence shows that the page picks channels by their
    // status.
    EXPECT_EQ(cast1.find("Relayed"), std::string::npos) << "only broadcasting channels";
}

// ---- One channel -------------------------------------------------------------------------

TEST_F(AdminPagesTest, ChannelInfoShowsLiveDetailsOnlyForARelayAndHitsNewestFirst)
{
    ChannelInfo info = describe("Detail");
    info.comment.set("hello");
    info.track.album.set("Disc");
    announce(info, {1, 2, 3});  // host 3 updated last
    cm->hitLists().withHitList(info.id, [](HitList& list) {
        list.hits[1].firewalled = 1;
        list.hits[2].setAgent("Velmoray/0.119D");
        list.hits[2].uptime = 7200;
    });
    Channel& ch = addChannel(info, ChannelStatus::RECEIVE);
    // 90 seconds before now; with the 10 that are added below, the page has to show 100 seconds as
    // "1 min, 40 sec".
    ch.info.playStartTime = fake.getTime() - 90;
    ch.sourceType = SourceType::VELMORAY;
    // The same address as the first announced host, which is how the page can mark that row with a
    // star.
    ch.upstreamHit.host = HostAddr(ipOf(10, 0, 0, 1), 7144);
    // The newest hit was already one second old when announce() returned, so its row must show "11
    // sec" after this.
    fake.advance(10);
    char id[UniqueId::textCapacity];
    info.id.toText(id, sizeof id);

    std::string live = render([&](AdminContext& c) { writeChannelInfoPage(c, info.id, true); });
    EXPECT_NE(live.find("<b>Channel Information</b>"), std::string::npos);
    EXPECT_NE(live.find("<a href=\"velmoray://pls/" + std::string(id) + "\" >Detail</a>"), std::string::npos);
    EXPECT_NE(live.find("<a href=\"http://localhost:7144/stream/" + std::string(id) + ".MP3\" >" + id + "</a>"),
              std::string::npos);
    EXPECT_NE(live.find("<td>Bitrate</td><td>128 kb/s</td>"), std::string::npos);
    EXPECT_NE(live.find("<td>Uptime</td><td>1 min, 40 sec</td>"), std::string::npos);
    EXPECT_NE(live.find("<td>Source</td><td>VELMORAY-UNKNOWN:<br>10.0.0.1:7144</td>"), std::string::npos);
    EXPECT_NE(live.find("<td>Status</td><td>RECEIVE</td>"), std::string::npos);
    EXPECT_NE(live.find("<td>Album</td><td>Disc</td>"), std::string::npos);
    EXPECT_NE(live.find("<b>IP:Port</b>"), std::string::npos);
    // Newest first; the upstream host is starred; a firewalled host is not a link.
    EXPECT_LT(at(live, "?ip=10.0.0.3:7144"), at(live, "<td>10.0.0.2:7144</td>"));
    EXPECT_LT(at(live, "<td>10.0.0.2:7144</td>"), at(live, "?ip=10.0.0.1:7144"));
    EXPECT_NE(live.find("<td>*</td><td><a href=\"velmoray://pls/" + std::string(id) + "?ip=10.0.0.1:7144\" >"),
              std::string::npos);
    EXPECT_NE(live.find("<td></td><td>10.0.0.2:7144</td><td>2</td><td>2</td><td>-</td><td>0</td><td>Yes</td>"),
              std::string::npos);
    EXPECT_NE(live.find("<td>3</td><td>2</td><td>2 hour, 0 min</td>"), std::string::npos);
    EXPECT_NE(live.find("<td>Velmoray&#x2F;0&#x2E;119D</td><td>11 sec</td>"), std::string::npos);

    // The same channel with the flag off: the general part and the hosts stay, but source, uptime
    // and the star, which come from the node's own channel, must be gone.
    std::string listed = render([&](AdminContext& c) { writeChannelInfoPage(c, info.id, false); });
    EXPECT_NE(listed.find("<b>Channel Information</b>"), std::string::npos);
    EXPECT_EQ(listed.find("<td>Source</td>"), std::string::npos);
    EXPECT_EQ(listed.find("<td>Uptime</td>"), std::string::npos);
    EXPECT_EQ(listed.find("<td>*</td>"), std::string::npos);
    EXPECT_NE(listed.find(">10.0.0.3:7144<"), std::string::npos);

    // An id no channel has. The page must still render completely, which render() checks, but
    // without the information block.
    UniqueId unknown;
    unknown.generate(fake);
    std::string missing = render([&](AdminContext& c) { writeChannelInfoPage(c, unknown, true); });
    EXPECT_EQ(missing.find("Channel Information"), std::string::npos);
}

// Runs a request through the real parser and the real update, then checks the pages. The stored
// texts stay URL-escaped, so it is the pages that must decode them before escaping them for HTML.
TEST_F(AdminPagesTest, TitleUpdateTextsShowDecodedOnTheChannelPages)
{
    ChannelInfo info = describe("Live");
    // applyTitleUpdate() picks only channels in use that broadcast MP3, and describe() sets that
    // type; in another state the channel would be passed over and keep an empty title.
    Channel& ch = addChannel(info, ChannelStatus::BROADCAST);
    TitleUpdate update;
    // The line is split at each "&" after the values have been found, so the song ends at
    // "Two%20Words" and is copied still escaped. The password must match the "pw" given beside it,
    // or the parser returns false.
    ASSERT_TRUE(parseTitleUpdate("/admin.cgi?pass=pw&song=Two%20Words&url=http%3A%2F%2Fc.example%2F", "pw", update));
    // No mount is named and no sender address given, so the update goes to every matching channel,
    // here the only one.
    applyTitleUpdate(*cm, update);
    ASSERT_EQ(ch.infoCopy().track.title.kind, StringKind::Url) << "kept as the update stores it";

    // "Two%20Words" must become "Two Words" and then "Two&#x20;Words". Escaping without decoding
    // first would give "&#x25;20" in the middle, which the loop at the end looks for.
    const std::string title = "Two&#x20;Words";
    const std::string contact = "http&#x3A;&#x2F;&#x2F;c&#x2E;example&#x2F;";
    std::string details = render([&](AdminContext& c) { writeChannelInfoPage(c, info.id, true); });
    EXPECT_NE(details.find("<td>Title</td><td>" + title + "</td>"), std::string::npos) << details;
    EXPECT_NE(details.find("<td>Contact</td><td>" + contact + "</td>"), std::string::npos) << details;
    std::string mine = render(writeMyChannelsPage);
    // The artist was never set, so nothing stands before the dash.
    EXPECT_NE(mine.find("<br>( - " + title + ")"), std::string::npos) << mine;
    for (const std::string* html : {&details, &mine}) {
        EXPECT_EQ(html->find("%20"), std::string::npos);
        EXPECT_EQ(html->find("%3A"), std::string::npos);
        EXPECT_EQ(html->find("&#x25;"), std::string::npos) << "no escaped percent sign either";
    }
}

// ---- The compact channel list -------------------------------------------------------------

TEST_F(AdminPagesTest, CompactListShowsAvailableChannelsByNameAndItsSearchState)
{
    announce(describe("zulu", 64, "pop"), {1});
    announce(describe("Alpha", 128, "pop"), {2});
    // The only host of this channel is busy, so there is nowhere to listen to it and the list
    // leaves it out, while it still counts towards the total below.
    announce(describe("busy", 32, "pop"), {3}, true);
    announce(describe("mike", 128, "rock"), {4});
    sm.refreshHTML = 9;

    std::string searching = render([](AdminContext& c) { writeCompactChannelsPage(c, "", "", false); });
    EXPECT_EQ(orderOf(searching, {"zulu", "Alpha", "busy", "mike"}), (std::vector<std::string>{"Alpha", "mike", "zulu"}));
    EXPECT_NE(searching.find("content=\"9\""), std::string::npos);
    EXPECT_NE(searching.find("<b>Searching...</b>"), std::string::npos);
    // An empty search type falls back to "name", and the form has to carry that default along.
    EXPECT_NE(searching.find("<input name=\"type\" type=\"hidden\" value=\"name\">"), std::string::npos);
    EXPECT_NE(searching.find("<font size=\"-1\"><b>Alpha</b><br>MP3 128 kb/s - (pop) [-]</font>"), std::string::npos);
    EXPECT_NE(searching.find("<font face=\"Webdings\" size=\"+2\"><a href=\"/pls/"), std::string::npos);
    EXPECT_EQ(searching.find("href=\"/admin?page="), std::string::npos) << "no menu bar";

    // Searches for bitrate 128, which "Alpha" and "mike" have, with the search stopped. The page
    // then no longer refreshes itself and reports 2 shown out of all 4 known channels.
    std::string stopped = render([](AdminContext& c) { writeCompactChannelsPage(c, "128", "bitrate", true); });
    EXPECT_EQ(orderOf(stopped, {"zulu", "Alpha", "busy", "mike"}), (std::vector<std::string>{"Alpha", "mike"}));
    EXPECT_EQ(stopped.find("http-equiv=\"refresh\""), std::string::npos);
    EXPECT_NE(stopped.find("<b><font size=\"-1\">Displayed 2 out of 4 channels.</font></b>"), std::string::npos);
    EXPECT_NE(stopped.find("<option value=\"bitrate\" selected=\"1\">BitRate</option>"), std::string::npos);
    EXPECT_NE(stopped.find("<input name=\"wildcard\" type=\"text\" value=\"128\">"), std::string::npos);
    EXPECT_NE(stopped.find("value=\"Search\""), std::string::npos);
}

// ---- Settings ---------------------------------------------------------------------------

TEST_F(AdminPagesTest, SettingsFormShowsTheCurrentValues)
{
    // Gives each field a value whose trace in the form can be recognised, so a control wired to
    // the wrong setting shows up. The three filters differ in their flags to tell the check boxes
    // apart.
    setFilters(sm.filters, {{ipOf(192, 168, 255, 255), AddressFilter::flagPrivate | AddressFilter::flagNetwork},
                            {ipOf(255, 255, 255, 255), AddressFilter::flagNetwork},
                            {ipOf(10, 0, 0, 1), AddressFilter::flagBan}});
    sm.serverPort = 8000;
    sm.maxOutgoing = 6;
    sm.autoConnect = false;
    sm.authType = NodeSettings::authHttpBasic;
    node.settings.cookiesPersist = true;
    sm.proxyType = NodeSettings::proxySocks4a;
    // The two ports have separate masks. HTML is allowed on the first only and broadcasting on the
    // second, so columns written the wrong way round would fail.
    sm.allowServer1 = NodeSettings::allowHTML | NodeSettings::allowServent;
    sm.allowServer2 = NodeSettings::allowBroadcast;
    sm.setLogMask(LogSwitches::networkBit);
    sm.password.set("secret");
    sm.proxyPass.set("hidden");
    node.state.firewallState = NodeSettings::firewallOn;
    cm->icyMetaInterval = 4096;

    std::string html = render(writeSettingsPage);
    EXPECT_NE(html.find("<form method=\"get\" action=\"/admin\">"), std::string::npos);
    EXPECT_NE(html.find("<input name=\"port\" type=\"text\" value=\"8000\">"), std::string::npos);
    EXPECT_NE(html.find("<input name=\"icymeta\" size=\"5\" type=\"text\" value=\"4096\">"), std::string::npos);
    EXPECT_NE(html.find("<input name=\"maxout\" size=\"5\" type=\"text\" value=\"6\">"), std::string::npos);
    EXPECT_NE(html.find("<td>Firewalled</td>"), std::string::npos);
    EXPECT_NE(html.find("<input name=\"clientactive\" type=\"radio\" value=\"0\" checked=\"1\"></input>Off"),
              std::string::npos);
    EXPECT_NE(html.find("<input name=\"root\" type=\"radio\" value=\"0\" checked=\"1\"></input><i>Normal</i>"),
              std::string::npos);
    EXPECT_NE(html.find("<input name=\"auth\" type=\"radio\" value=\"http\" checked=\"1\"></input>Basic HTTP"),
              std::string::npos);
    EXPECT_NE(html.find("value=\"never\" checked=\"1\"></input>Never"), std::string::npos);
    EXPECT_NE(html.find("<option value=\"3\" selected=\"1\">SOCKS4a</option>"), std::string::npos);
    // The proxy type is the only drop-down on the page with a chosen entry, so a second selected
    // option would be a mistake.
    EXPECT_EQ(countOf(html, "selected=\"1\""), 1u);
    // Passwords are never sent back.
    EXPECT_EQ(html.find("secret"), std::string::npos);
    // Searched with its attribute, because the bare word also occurs in ordinary markup as the
    // type of a hidden input.
    EXPECT_EQ(html.find("value=\"hidden\""), std::string::npos);
    EXPECT_NE(html.find("<input name=\"passnew\" size=\"10\" type=\"password\" value=\"\">"), std::string::npos);

    // Three filters and one empty row for a fourth.
    EXPECT_NE(html.find("name=\"filt_ip0\" type=\"text\" value=\"192.168.255.255\""), std::string::npos);
    EXPECT_NE(html.find("name=\"filt_pr0\" type=\"checkbox\" value=\"1\" checked=\"1\""), std::string::npos);
    EXPECT_NE(html.find("name=\"filt_bn0\" type=\"checkbox\" value=\"1\">"), std::string::npos);
    EXPECT_NE(html.find("name=\"filt_bn2\" type=\"checkbox\" value=\"1\" checked=\"1\""), std::string::npos);
    EXPECT_NE(html.find("name=\"filt_ip3\" type=\"text\" value=\"\""), std::string::npos);
    EXPECT_EQ(html.find("filt_ip4"), std::string::npos);
    // Four rows with five controls each, the address and its check boxes, make 20.
    EXPECT_EQ(countOf(html, "name=\"filt_"), 4u * 5u);

    // The second port is not a setting of its own here: it is shown as the first plus one, so 8000
    // gives 8001.
    EXPECT_NE(html.find("<td><b>Allow on port:</b></td><td><b>8000</b></td><td><b>8001</b></td>"), std::string::npos);
    EXPECT_NE(html.find("name=\"allowHTML1\" type=\"checkbox\" value=\"1\" checked=\"1\""), std::string::npos);
    EXPECT_NE(html.find("name=\"allowHTML2\" type=\"checkbox\" value=\"1\">"), std::string::npos);
    EXPECT_NE(html.find("name=\"allowBroadcast2\" type=\"checkbox\" value=\"1\" checked=\"1\""), std::string::npos);
    EXPECT_NE(html.find("name=\"logNetwork\" type=\"checkbox\" value=\"1\" checked=\"1\""), std::string::npos);
    EXPECT_NE(html.find("name=\"logDebug\" type=\"checkbox\" value=\"1\">"), std::string::npos);
    EXPECT_EQ(html.find("Root Mode"), std::string::npos);

    // The root block was absent in the first render, so switching only this and the message shows
    // what it depends on.
    sm.isRoot = true;
    sm.rootMsg.set("to all");
    std::string root = render(writeSettingsPage);
    EXPECT_NE(root.find("<b>Root Mode</b>"), std::string::npos);
    EXPECT_NE(root.find("<input name=\"pcmsg\" size=\"50\" type=\"text\" value=\"to&#x20;all\">"), std::string::npos);
    EXPECT_NE(root.find("value=\"1\" checked=\"1\"></input><i>Root</i>"), std::string::npos);
}

// The compact page reuses the sections of the full one in a different arrangement, so the order is
// checked by position and the omitted parts by their absence.
TEST_F(AdminPagesTest, CompactSettingsPutTheButtonFirstAndLeaveTheProxyOut)
{
    std::string html = render(writeCompactSettingsPage);
    EXPECT_LT(at(html, "value=\"Save Settings\""), at(html, sjis("サーバー")));
    EXPECT_LT(at(html, sjis("サーバー")), at(html, sjis("クライアント")));
    EXPECT_LT(at(html, sjis("フィルター")), at(html, sjis("セキュリティ")));
    EXPECT_EQ(html.find("proxytype"), std::string::npos);
    EXPECT_EQ(html.find(sjis("設定を保存")), std::string::npos);
    EXPECT_NE(html.find("name=\"filt_ip"), std::string::npos);
}

// ---- Log ------------------------------------------------------------------------------------

TEST_F(AdminPagesTest, LogPageListsLinesOldestFirstAndAWrappedLogOneShort)
{
    EXPECT_EQ(render(writeLogPage).find("Clear log"), std::string::npos) << "an empty log has no listing";

    // Both kinds of line used below have to be switched on, or the log would stay empty.
    logSwitches().mask = LogSwitches::debugBit | LogSwitches::channelBit;
    logDebugMessage("first line");
    logChannelMessage("Ch.1 <second>");
    std::string small = render(writeLogPage);
    EXPECT_NE(small.find("<a href=\"/admin?cmd=clearlog\" >Clear log<br></a>"), std::string::npos);
    EXPECT_NE(small.find("<a href=\"#bottom\" > View tail<br><br></a><font size=\"-1\">"), std::string::npos);
    FixedString when;
    // The fake clock has not moved since the lines were logged, so the time formatted now equals
    // the one printed in front of them.
    when.setTime(fake.getTime());
    EXPECT_NE(small.find(std::string(when.text()) + " <b>[DBUG]</b> first&#x20;line<br>"), std::string::npos);
    EXPECT_NE(small.find(" <b>[CHAN]</b> Ch&#x2E;1&#x20;&#x3C;second&#x3E;<br>"), std::string::npos);
    EXPECT_LT(at(small, "first"), at(small, "second"));
    EXPECT_NE(small.find("</font><a href=\"/admin?page=viewlog\" ><br>View top</a><a name=\"bottom\"></a>"),
              std::string::npos);

    fake.log().clear();
    // Writes line0 to line1004, five more than the log holds, so that it wraps. With 1000 lines
    // kept and one fewer listed, the page shows 999, from line6 to line1004.
    for (int i = 0; i < EventLog::maxLines + 5; ++i) logDebugMessage("line%d", i);
    std::string wrapped = render(writeLogPage);
    EXPECT_EQ(countOf(wrapped, "[DBUG]"), size_t(EventLog::maxLines - 1));
    // The space before and the break after make the match exact; a bare "line5" would also be
    // found inside "line50".
    EXPECT_EQ(wrapped.find(" line5<br>"), std::string::npos);
    EXPECT_NE(wrapped.find(" line6<br>"), std::string::npos);
    EXPECT_LT(at(wrapped, " line6<br>"), at(wrapped, " line1004<br>"));
}

// ---- Packet statistics ------------------------------------------------------------------------

TEST_F(AdminPagesTest, PacketStatisticsShowSharesOrDashes)
{
    // Recorded before any packet was counted. The first page must not list it, while the second,
    // after another record, must show both together as 2.
    node.state.recordAgentVersion(0x119D);
    std::string empty = render(writePacketsPage);
    // With totals of zero there is nothing to take a share of, so each cell shows a dash instead
    // of dividing.
    EXPECT_NE(empty.find("<td>Total</td><td>-</td><td>-</td><td>-</td><td>-</td>"), std::string::npos);
    EXPECT_NE(empty.find("<td>Hops 1</td><td>-</td><td>-</td><td>-</td><td>-</td>"), std::string::npos);
    EXPECT_NE(empty.find("<td>Avg. Size</td><td>-</td><td>-</td><td>-</td><td>-</td>"), std::string::npos);
    EXPECT_EQ(empty.find("v0119D"), std::string::npos);

    // Totals that make the shares whole numbers: 50 pings of 200 packets in are 25 percent, and 10
    // of 50 out are 20 percent.
    fake.stats().add(StatCounters::packetsIn, 200);
    fake.stats().add(StatCounters::packetsOut, 50);
    fake.stats().add(StatCounters::pingIn, 50);
    fake.stats().add(StatCounters::pingOut, 10);
    fake.stats().add(StatCounters::dropped, 2);
    // The hop counters lie in a row starting with one hop, so an offset of 2 is the row "Hops 3".
    fake.stats().add(StatCounters::hops1 + 2, 20);
    fake.stats().add(StatCounters::packetBytesIn, 5000);
    node.state.recordAgentVersion(0x119D);
    std::string html = render(writePacketsPage);
    EXPECT_NE(html.find("<td>Total</td><td>200</td><td>100</td><td>50</td><td>100</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Ping</td><td>50</td><td>25</td><td>10</td><td>20</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Dropped</td><td>2</td><td>1</td><td>-</td><td>-</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Hops 3</td><td>20</td><td>10</td><td>-</td><td>-</td>"), std::string::npos);
    // The average is bytes by packets: 5000 by 200 gives 25. Going out, 50 packets with no bytes
    // counted give 0 and not a dash, because there is something to divide by.
    EXPECT_NE(html.find("<td>Avg. Size</td><td>25</td><td>-</td><td>0</td><td>-</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>v0119D</td><td>2</td><td>1</td><td>-</td><td>-</td>"), std::string::npos);
    EXPECT_NE(html.find("<td colspan=\"5\"><a href=\"/admin?cmd=clear&packets=1\">Reset</a></td>"), std::string::npos);
}

// ---- Connections ---------------------------------------------------------------------------------

TEST_F(AdminPagesTest, ConnectionsListTheSlotsInUse)
{
    uint32_t now = fake.getTime();
    Servent& peer = table.slot(2);
    peer.type = Servent::typeOut;
    peer.status = Servent::statusConnected;
    // 20 seconds back, to which the clock adds 5 and then 10 before the page is rendered, hence
    // "35s".
    peer.statusSince = now - 20;
    // The peer's own state is kept apart from its servent and is looked up by it, so the slot has
    // to be chosen first.
    PeerSlot& peerState = *node.peerConnections().slots.find(peer);
    peerState.priority = true;
    peer.setSocket(socketFor(HostAddr(ipOf(198, 51, 100, 9), 7144)));
    peer.networkID.generate(fake);
    copyText(peer.agent, "Velmoray/0.119D");
    UniqueId seen;
    seen.generate(fake);
    peerState.seenPacketIds.add(seen, fake.getTime());
    fake.advance(5);
    // A new id, because the table should hold two different packets. The first is 15 seconds old
    // at the end and the second 10, so "15 sec (2)" shows the age of the oldest and the count.
    seen.generate(fake);
    peerState.seenPacketIds.add(seen, fake.getTime());

    Servent& stream = table.slot(5);
    stream.type = Servent::typeStream;
    stream.status = Servent::statusConnected;
    stream.setSendPos(77);

    fake.advance(10);
    std::string html = render(writeConnectionsPage);
    char net[UniqueId::textCapacity];
    peer.networkID.toText(net, sizeof net);
    EXPECT_NE(html.find("<td><b><a href=\"/admin?cmd=stopserv&index=2\" >Stop</a></b></td><td>OUT</td>"
                        "<td>CONNECTED</td><td>35s</td><td>198.51.100.9:7144*<br>(" +
                        std::string(net) + ")</td><td>0 (0.0)</td><td>0 (0.0)</td><td> 0 / 0</td><td>15 sec (2)</td>"
                        "<td>Velmoray&#x2F;0&#x2E;119D</td><td>0.0</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<td><b><a href=\"/admin?cmd=stopserv&index=5\" >Stop</a></b></td><td>STREAM</td>"
                        "<td>CONNECTED</td><td>0s</td><td>0.0.0.0:0</td><td>-</td><td>77</td><td>-</td><td>-</td>"
                        "<td></td><td>-</td>"),
              std::string::npos);
    // Slots that were never filled must not appear, so there are exactly two stop links.
    EXPECT_EQ(countOf(html, "cmd=stopserv"), 2u);
    // Both slots are cleared by the test itself, since the fixture resets only the channels.
    peer.reset(true);
    stream.reset(true);
}

// ---- Index -----------------------------------------------------------------------------------------

TEST_F(AdminPagesTest, IndexShowsTheNodeAndTheNetworkAtAGlance)
{
    fake.advance(3 * 3600 + 120);
    ChannelInfo a = describe("a"), b = describe("b");
    announce(a, {1, 2, 3});
    announce(b, {4});
    // One stable and two firewalled hosts among the four announced give the shares of 25 and 50
    // percent checked below.
    cm->hitLists().withHitList(a.id, [](HitList& list) {
        list.hits[0].stable = 1;
        list.hits[1].firewalled = 1;
        list.hits[2].firewalled = 1;
    });
    addChannel(a, ChannelStatus::IDLE);
    // Two hosts of one kind and one of another, none of the third, so each of the three counts on
    // the page is different and cannot be mixed up.
    node.state.hostCache.rememberHost(HostAddr(ipOf(198, 51, 100, 1), 7144), hostServent, 0, UniqueId());
    node.state.hostCache.rememberHost(HostAddr(ipOf(198, 51, 100, 2), 7144), hostServent, 0, UniqueId());
    node.state.hostCache.rememberHost(HostAddr(ipOf(198, 51, 100, 3), 7144), hostStream, 0, UniqueId());

    std::string html = render(writeIndexPage);
    EXPECT_NE(html.find("<td>Server IP</td><td>192.0.2.7</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Uptime</td><td>3 hour, 2 min</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Channels found</td><td>2</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Total IDLEs</td><td>1</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Host cache (Servents)</td><td>2 - <a href=\"/admin?cmd=clear&hostcache=1\">Clear</a>"),
              std::string::npos);
    EXPECT_NE(html.find("<td>1 - <a href=\"/admin?cmd=clear&streamcache=1\">Clear</a>"), std::string::npos);
    EXPECT_NE(html.find("<td>0 - <a href=\"/admin?cmd=clear&channelcache=1\">Clear</a>"), std::string::npos);
    EXPECT_NE(html.find("<td>Total (Kbit/s)</td><td>0.0</td><td>0.0</td><td>0.0</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Packets/sec</td><td>0</td><td>0</td><td>0</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Total Relays</td><td>4</td><td>-</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Total Stable</td><td>1</td><td>25</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>Total FireWalled</td><td>2</td><td>50</td>"), std::string::npos);
    // Four hits with the two listeners that announce() gives each of them.
    EXPECT_NE(html.find("<td>Total Listeners</td><td>8</td><td>-</td>"), std::string::npos);
    EXPECT_EQ(countOf(html, "href=\"/admin?cmd=redirect&url="), 7u) << "six useful links and the footer";
    EXPECT_LT(at(html, "<b>Information</b>"), at(html, "<b>Bandwidth</b>"));
    EXPECT_LT(at(html, "<b>Bandwidth</b>"), at(html, "<b>Useful Link</b>"));
    EXPECT_LT(at(html, "<b>Useful Link</b>"), at(html, "<b>Network Hits Stats</b>"));
}

// ---- Pages while the tables change --------------------------------------------------------------------

TEST_F(AdminPagesTest, PagesRenderWhileChannelsAndHitListsChange)
{
    // Shared by the two threads, hence atomic; the changer reads it before every round.
    std::atomic<bool> stop{false};
    // Keeps adding and removing hit lists and channels while the main thread renders, so a page
    // meets tables that change between two of its reads. Nothing is asserted about the contents,
    // only that each page is whole.
    std::thread changer([&] {
        // The upper bound ends the thread even if the flag is never set.
        for (int round = 0; !stop && round < 100000; ++round) {
            ChannelInfo info = describe(round % 2 ? "odd" : "even", 32 + round % 7);
            ChannelHit hit;
            hit.init();
            hit.host = HostAddr(ipOf(10, 9, uint8_t(round >> 8), uint8_t(round)), 7144);
            cm->hitLists().storeHit(info, hit);
            // Empties the lists on round 0 and on every 50th after it, so pages also meet lists
            // that vanish, and the table does not just fill up.
            if (round % 50 == 0) cm->hitLists().clearHitLists();
            if (Channel* ch = cm->newChannel(info)) {
                ch->setStatus(ChannelStatus::BROADCAST);
                // Gives the rendering thread a chance to see the channel while it is broadcasting,
                // before it is reset again.
                std::this_thread::yield();
                ch->reset();
            }
        }
    });
    const std::function<void(AdminContext&)> pages[] = {
        writeIndexPage, writeMyChannelsPage, writeBroadcastPage,
        [](AdminContext& c) { writeChannelsPage(c, sortByHosts, true, ChannelInfo()); },
        [](AdminContext& c) { writeCompactChannelsPage(c, "", "", true); }};
    // 40 renders are eight turns through the five pages, and render() checks each one for unclosed
    // elements too.
    for (int i = 0; i < 40; ++i) {
        std::string html = render(pages[i % 5]);
        // The closing tag must be the last 7 characters, which shows that the page was written to
        // its end.
        ASSERT_EQ(html.size() - html.rfind("</html>"), 7u);
    }
    // Set before joining, since the join would otherwise wait for all remaining rounds.
    stop = true;
    changer.join();
}

}  // namespace
