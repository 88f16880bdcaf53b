// Admin requests: who is let in, and what each command and page request does.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "admin/AdminCommands.h"
#include "admin/AdminRequest.h"
#include "admin/AdminSession.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/StatCounters.h"
#include "core/SystemServices.h"
#include "core/Stream.h"
#include "core/TextUtil.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "net/TcpSocket.h"
#include "servent/NodeContext.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

namespace {

// The client side of one request: the header lines it sends and whatever the
// node writes back. Reading past the headers fails like a closed socket.
class ScriptedConnection : public Stream {
public:
    explicit ScriptedConnection(std::string requestHeaders) : input(std::move(requestHeaders)) {}

    int32_t read(void* dest, int32_t n) override
    {
        if (pos >= input.size()) throw StreamException("Closed");
        int32_t k = int32_t(std::min(size_t(n), input.size() - pos));
        std::memcpy(dest, input.data() + pos, size_t(k));
        pos += size_t(k);
        return k;
    }
    void write(const void* src, int32_t n) override { output.append(static_cast<const char*>(src), size_t(n)); }

    std::string input;
    std::string output;
    size_t pos = 0;
};

// The bed's node as the admin interface sees it, with its settings saves
// counted and a front end of the test's own.
class CountingNode : public NodeContext {
public:
    CountingNode(ServentTestBed& bed, AppHost& frontEnd)
        : NodeContext(bed.fake(), frontEnd, bed.manager, bed.state, bed.channels, bed.table)
    {
        peerRole = &bed.peers;
    }
    bool saveSettings() override
    {
        ++saves;
        return !failSaves;
    }
    int saves = 0;
    bool failSaves = false;  // as when the disk is full
};

class SettingsWatchingHost : public RecordingAppHost {
public:
    void onSettingsChanged() override { ++changes; }
    int changes = 0;
};

constexpr uint32_t remoteIp = 0xC0A80105u;  // 192.168.1.5
constexpr uint32_t otherIp = 0xC0A80106u;

std::string locationOf(const std::string& response)
{
    if (response.rfind("HTTP/1.0 302 Found\r\n", 0) != 0) return "";
    size_t at = response.find("Location: ");
    if (at == std::string::npos) return "";
    size_t end = response.find("\r\n", at);
    return response.substr(at + 10, end - at - 10);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AdminRequestTest : public ::testing::Test {
protected:
    AdminRequestTest() : bed(std::make_unique<NoThreadServices>()) {}

    ~AdminRequestTest() override
    {
        // No channel thread ever ran, so the slots are freed here.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) channels.channel(i).reset();
    }

    std::string ask(const std::string& query, const std::string& headers = "", uint32_t ip = loopbackIp)
    {
        return askFrom(HostAddr(ip, 40000), query, headers);
    }
    std::string askFrom(const HostAddr& remote, const std::string& query, const std::string& headers = "")
    {
        ScriptedConnection connection(headers + "\r\n");
        serveAdminRequest(node, connection, remote, query.c_str());
        return connection.output;
    }
    // A POST to /admin/settings: its headers and body as a script would send them.
    std::string postSettings(const std::string& body, const std::string& headers = "", uint32_t ip = loopbackIp,
                             const std::string& query = "cmd=settings")
    {
        ScriptedConnection connection(headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        serveAdminRequest(node, connection, HostAddr(ip, 40000), query.c_str(), nullptr, false, true);
        return connection.output;
    }

    bool wasLogged(const std::string& text)
    {
        for (const auto& line : host.lines())
            if (line.second == text) return true;
        return false;
    }

    NodeSettings& sm() { return bed.manager; }
    NodeState& st() { return bed.state; }

    Channel* addChannel(const char* name, uint8_t idByte)
    {
        ChannelInfo info;
        info.name.set(name);
        info.id.id[0] = idByte;
        info.id.id[15] = 1;
        return channels.newChannel(info);
    }

    ChannelInfo hitListInfo(const char* name, uint8_t idByte)
    {
        ChannelInfo info;
        info.name.set(name);
        info.id.id[0] = idByte;
        info.id.id[15] = 2;
        return info;
    }

    static std::string idText(const UniqueId& id)
    {
        char text[UniqueId::textCapacity];
        id.toText(text, sizeof text);
        return text;
    }

    ServentTestBed bed;
    SettingsWatchingHost host;
    CountingNode node{bed, host};
    ChannelManager& channels = bed.channels;
};

// ---- Authentication ---------------------------------------------------------------

// cmd=shutdown answers nothing and sets the countdown, so it shows plainly
// whether a request got through.
TEST_F(AdminRequestTest, LoopbackClientIsAdmittedInBothModes)
{
    for (int32_t mode : {int32_t(NodeSettings::authCookie), int32_t(NodeSettings::authHttpBasic)}) {
        sm().authType = mode;
        sm().password.set("secret");
        st().shutdownCountdown = 0;
        EXPECT_EQ(ask("cmd=shutdown"), "") << "mode " << mode;
        EXPECT_EQ(st().shutdownCountdown, 1) << "mode " << mode;
    }
}

TEST_F(AdminRequestTest, CookieModeSendsTheLoginPageWithoutACookie)
{
    sm().password.set("secret");
    std::string answer = ask("cmd=shutdown", "", remoteIp);
    EXPECT_EQ(st().shutdownCountdown, 0);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

TEST_F(AdminRequestTest, PassArgumentAdmitsOnlyTheExactNonEmptyPassword)
{
    struct Case {
        const char* password;
        const char* query;
        bool admitted;
    } cases[] = {
        {"secret", "cmd=shutdown&pass=secret", true},
        {"secret", "pass=secret&cmd=shutdown", true},
        {"secret", "cmd=shutdown&pass=Secret", false},
        {"secret", "cmd=shutdown&pass=secre", false},
        {"secret", "cmd=shutdown&pass=secretx", false},
        {"secret", "cmd=shutdown&pass=", false},
        {"secret", "cmd=shutdown&proxypass=secret", false},  // another field's value is no login
        {"", "cmd=shutdown&pass=", false},
        {"", "cmd=shutdown&pass", false},
    };
    for (const Case& c : cases) {
        sm().password.set(c.password);
        st().shutdownCountdown = 0;
        std::string answer = ask(c.query, "", remoteIp);
        EXPECT_EQ(st().shutdownCountdown == 1, c.admitted) << c.query << " with password '" << c.password << "'";
        EXPECT_EQ(answer.empty(), c.admitted) << c.query;
    }
}

TEST_F(AdminRequestTest, CookieHeaderAdmitsItsAddressOnly)
{
    sm().password.set("secret");
    st().cookieList.add(Cookie("0123456789ABCDEF0123456789ABCDEF", remoteIp), bed.fake().getTime());
    const std::string header = "Cookie: theme=dark; id=0123456789ABCDEF0123456789ABCDEF; lang=ja\r\n";

    EXPECT_EQ(ask("cmd=shutdown", header, remoteIp), "");
    EXPECT_EQ(st().shutdownCountdown, 1);
    EXPECT_TRUE(wasLogged("Cookie found"));

    st().shutdownCountdown = 0;
    EXPECT_NE(ask("cmd=shutdown", header, otherIp), "");
    EXPECT_EQ(st().shutdownCountdown, 0) << "the same ID from another address";

    EXPECT_NE(ask("cmd=shutdown", "Cookie: id=0123456789ABCDEF0123456789ABCDEE\r\n", remoteIp), "");
    EXPECT_EQ(st().shutdownCountdown, 0) << "an ID that was never issued";

    // The second "id=" of the header is the one the list holds.
    EXPECT_EQ(ask("cmd=shutdown", "cookie: id=nothing; id=0123456789ABCDEF0123456789ABCDEF\r\n", remoteIp), "");
    EXPECT_EQ(st().shutdownCountdown, 1);
}

TEST_F(AdminRequestTest, BasicModeComparesThePasswordAndIgnoresTheUser)
{
    sm().authType = NodeSettings::authHttpBasic;
    sm().password.set("secret");
    // "anyone:secret", "anyone:wrong", "nocolon"
    EXPECT_EQ(ask("cmd=shutdown", "Authorization: Basic YW55b25lOnNlY3JldA==\r\n", remoteIp), "");
    EXPECT_EQ(st().shutdownCountdown, 1);

    st().shutdownCountdown = 0;
    for (const char* header : {"Authorization: Basic YW55b25lOndyb25n\r\n", "Authorization: Basic bm9jb2xvbg==\r\n", ""}) {
        std::string answer = ask("cmd=shutdown", header, remoteIp);
        EXPECT_EQ(st().shutdownCountdown, 0) << header;
        EXPECT_EQ(answer.rfind("HTTP/1.0 401 Unauthorized\r\n"
                               "WWW-Authenticate: Basic realm=\"Velmoray Admin\"\r\n"
                               "Server: Velmoray/0.119D\r\n"
                               "Content-Type: text/html\r\n"
                               "Cache-Control: no-cache\r\n"
                               "Connection: close\r\n\r\n<html><head>",
                               0),
                  0u)
            << answer;
        EXPECT_TRUE(contains(answer, "<body><h3>Please enter a valid password</h3></body></html>")) << answer;
    }
}

TEST_F(AdminRequestTest, BasicModeWithAnEmptyPasswordAdmitsNoRemoteClient)
{
    sm().authType = NodeSettings::authHttpBasic;
    sm().password.set("");
    EXPECT_EQ(ask("cmd=shutdown", "", remoteIp).rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(ask("cmd=shutdown", "Authorization: Basic dXNlcjo=\r\n", remoteIp).rfind("HTTP/1.0 401", 0), 0u);
    EXPECT_EQ(st().shutdownCountdown, 0);
    EXPECT_EQ(ask("cmd=shutdown"), "") << "the loopback client still gets in";
}

TEST_F(AdminRequestTest, LoginIssuesARandomCookieForTheClientAddress)
{
    sm().password.set("secret");
    std::string answer = ask("cmd=login&pass=secret", "", remoteIp);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(answer, m,
                                 std::regex("HTTP/1\\.0 302 Found\r\nSet-Cookie: id=([0-9A-F]{32}); path=/;\r\n"
                                            "Location: /\r\n\r\n")))
        << answer;
    std::string id = m[1];
    EXPECT_TRUE(st().cookieList.contains(Cookie(id.c_str(), remoteIp)));
    EXPECT_FALSE(st().cookieList.contains(Cookie(id.c_str(), otherIp)));

    // The cookie now admits the next request from that address.
    EXPECT_EQ(ask("cmd=shutdown", "Cookie: id=" + id + "\r\n", remoteIp), "");
    EXPECT_EQ(st().shutdownCountdown, 1);

    sm().cookiesPersist = true;
    std::string second = ask("cmd=login&pass=secret", "", remoteIp);
    ASSERT_TRUE(std::regex_match(second, m,
                                 std::regex("HTTP/1\\.0 302 Found\r\nSet-Cookie: id=([0-9A-F]{32}); path=/; "
                                            "expires=\"Mon, 01-Jan-3000 00:00:00 GMT\";\r\nLocation: /\r\n\r\n")))
        << second;
    EXPECT_NE(std::string(m[1]), id);
}

HostAddr ipv6Client(const char* text)
{
    in6_addr bytes{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &bytes), 1) << text;
    return HostAddr::fromIPv6(bytes.s6_addr, 40000);
}

// Over IPv6 the loopback is this machine, as 127.0.0.1 is; any other client
// logs in, and its cookie is good for its own address alone.
TEST_F(AdminRequestTest, IPv6ClientsLogInLikeOthersAndTheLoopbackNeedsNone)
{
    sm().password.set("secret");
    const HostAddr loopback = ipv6Client("::1"), remote = ipv6Client("2001:db8::7"), other = ipv6Client("2001:db8::8");
    EXPECT_NE(askFrom(loopback, "page=index").find("<b>Information</b>"), std::string::npos);
    EXPECT_NE(askFrom(remote, "page=index").find("<b>Login</b>"), std::string::npos);

    std::smatch m;
    const std::string answer = askFrom(remote, "cmd=login&pass=secret");
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("Set-Cookie: id=([0-9A-F]{32});"))) << answer;
    const std::string cookie = "Cookie: id=" + std::string(m[1]) + "\r\n";
    EXPECT_NE(askFrom(remote, "page=index", cookie).find("<b>Information</b>"), std::string::npos);
    EXPECT_NE(askFrom(other, "page=index", cookie).find("<b>Login</b>"), std::string::npos)
        << "another IPv6 address with the same cookie";
    EXPECT_NE(ask("page=index", cookie, 0).find("<b>Login</b>"), std::string::npos) << "an address of none";
}

TEST_F(AdminRequestTest, LoginCookieIdsComeFromTheSystemRandomSource)
{
    // The shared generator is seeded the same way each time; cookie IDs must
    // not follow it.
    bed.fake().random.seed(42);
    char first[UniqueId::textCapacity];
    makeLoginCookieId(first);
    bed.fake().random.seed(42);
    char second[UniqueId::textCapacity];
    makeLoginCookieId(second);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(std::strlen(first), 32u);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{32}")));
}

TEST_F(AdminRequestTest, LogoutRemovesTheRequestsCookie)
{
    sm().password.set("secret");
    st().cookieList.add(Cookie("ABCDEF", remoteIp), bed.fake().getTime());
    EXPECT_EQ(locationOf(ask("cmd=logout", "Cookie: id=ABCDEF\r\n", remoteIp)), "/");
    EXPECT_FALSE(st().cookieList.contains(Cookie("ABCDEF", remoteIp)));
    EXPECT_EQ(ask("cmd=shutdown", "Cookie: id=ABCDEF\r\n", remoteIp).rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_EQ(st().shutdownCountdown, 0);
}

// ---- Commands -------------------------------------------------------------------------

TEST_F(AdminRequestTest, CommandsRedirectToTheirPage)
{
    struct Case {
        const char* query;
        const char* location;
    } cases[] = {
        {"cmd=clearlog", "/admin?page=viewlog"},
        {"cmd=save", "/admin?page=settings"},
        {"cmd=apply", "/admin?page=settings"},
        {"cmd=fetch&url=http://127.0.0.1:1/", "/admin?page=mychans"},
        {"cmd=stopserv&index=1", "/admin?page=connections"},
        {"cmd=stopfind", "/admin?page=chans"},
        {"cmd=find&name=x", "/admin?page=chans"},
        {"cmd=hitlist&relay=1", "/admin?page=mychans"},
        {"cmd=clear&hostcache=1", "/admin?page=index"},
        {"cmd=chan", "/admin?page=mychans"},
        {"cmd=connect", "/admin?page=connections"},
        {"cmd=stop&id=00000000000000000000000000000001", "/admin?page=mychans"},
        {"cmd=bump&id=00000000000000000000000000000001", "/admin?page=mychans"},
        {"cmd=keep&id=00000000000000000000000000000001", "/admin?page=mychans"},
        {"cmd=logout", "/"},
        // Nothing to send the browser to: back to the index page, never a silent close.
        {"cmd=upgrade", "/admin?page=index"},
        {"cmd=redirect", "/admin?page=index"},
        {"cmd=redirect&url=", "/admin?page=index"},
        {"cmd=redirect&url=&x=1", "/admin?page=index"},
    };
    for (const Case& c : cases) {
        std::string answer = ask(c.query);
        EXPECT_EQ(locationOf(answer), c.location) << c.query << "\n" << answer;
        EXPECT_EQ(answer, std::string("HTTP/1.0 302 Found\r\nLocation: ") + c.location + "\r\n\r\n") << c.query;
    }
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) channels.channel(i).reset();
}

TEST_F(AdminRequestTest, CommandsWithoutAnAnswerWriteNothing)
{
    for (const char* query : {"cmd=shutdown", "cmd=hitlist", "net=add", "net=add&ip=0.0.0.0"})
        EXPECT_EQ(ask(query), "") << query;
}

// A page of another site can make this machine's browser, which needs no
// login, send any command: those that change something are refused when the
// request says it comes from another site; pages are shown and requests that
// say nothing (curl, scripts) work as before.
TEST_F(AdminRequestTest, ChangingCommandsAreRefusedWhenAnotherSiteAsks)
{
    const std::string evilOrigin = "Host: localhost:7144\r\nOrigin: http://evil.example\r\n";
    const std::string evilReferer = "Host: localhost:7144\r\nReferer: http://evil.example/x.html\r\n";
    const std::string crossFetch = "Host: localhost:7144\r\nSec-Fetch-Site: cross-site\r\n";
    const std::string ownPage = "Host: localhost:7144\r\nReferer: http://localhost:7144/admin?page=index\r\n";
    struct Case {
        const char* query;
        std::string headers;
        bool refused;
    } cases[] = {
        {"cmd=shutdown", evilOrigin, true},
        {"page=shutdown", evilReferer, true},
        {"cmd=apply&maxin=3", crossFetch, true},
        {"cmd=clearlog", evilReferer, true},
        {"cmd=stop&id=00", evilOrigin, true},
        {"cmd=fetch&url=/etc/hostname", crossFetch, true},
        {"net=add&ip=10.0.0.9", evilOrigin, true},
        {"cmd=login&pass=x", evilOrigin, true},
        // Pages and reports only show.
        {"page=index", evilOrigin, false},
        {"cmd=viewxml", crossFetch, false},
        {"page=settings", evilReferer, false},
        // The node's own pages, and clients that say nothing.
        {"cmd=clearlog", ownPage, false},
        {"cmd=clearlog", "", false},
    };
    const int32_t maxIncoming = sm().maxIncoming;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.headers);
        int32_t status = 0;
        std::string answer;
        try {
            answer = ask(c.query, c.headers);
        } catch (const HTTPException& e) {
            status = e.status;
        }
        EXPECT_EQ(status, c.refused ? 403 : 0);
        if (c.refused) {
            EXPECT_EQ(answer, "");
        }
    }
    // Nothing the refused commands asked for happened.
    EXPECT_EQ(st().shutdownCountdown, 0);
    EXPECT_EQ(sm().maxIncoming, maxIncoming);
    EXPECT_EQ(channels.countChannels(), 0);
    EXPECT_TRUE(wasLogged("Admin command from another site refused: cmd=shutdown"));
    EXPECT_TRUE(wasLogged("Admin command from another site refused: page=shutdown"));
}

// The settings interface sits behind the admin pages' login, and a change
// from another site is refused as the changing commands are.
TEST_F(AdminRequestTest, TheSettingsInterfaceNeedsTheLoginAndRefusesOtherSites)
{
    sm().password.set("secret");
    const std::string json = "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: application/json; charset=utf-8\r\n";
    EXPECT_EQ(ask("cmd=settings").rfind(json, 0), 0u) << "this machine needs no login";
    EXPECT_NE(ask("cmd=settings", "", remoteIp).find("<b>Login</b>"), std::string::npos);
    EXPECT_EQ(ask("cmd=settings&pass=secret", "", remoteIp).rfind(json, 0), 0u);
    EXPECT_NE(postSettings("maxIncoming=9", "", remoteIp).find("<b>Login</b>"), std::string::npos);
    EXPECT_NE(sm().maxIncoming, 9);

    sm().authType = NodeSettings::authHttpBasic;
    EXPECT_EQ(ask("cmd=settings", "", remoteIp).rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u);
    const std::string basic = "Authorization: Basic c2NyaXB0OnNlY3JldA==\r\n";  // script:secret
    EXPECT_EQ(ask("cmd=settings", basic, remoteIp).rfind(json, 0), 0u);
    const std::string answer = postSettings("maxIncoming=9", basic, remoteIp);
    EXPECT_EQ(answer.rfind(json, 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"changed":["maxIncoming"],"saved":)"), std::string::npos) << answer;
    EXPECT_EQ(sm().maxIncoming, 9);

    // A page of another site sending this machine's browser: refused, nothing changed.
    int32_t status = 0;
    try {
        postSettings("maxIncoming=3", "Host: localhost:7144\r\nOrigin: http://evil.example\r\n");
    } catch (const HTTPException& e) {
        status = e.status;
    }
    EXPECT_EQ(status, 403);
    EXPECT_EQ(sm().maxIncoming, 9);
    EXPECT_TRUE(wasLogged("Admin command from another site refused: cmd=settings"));

    // A bad value and a body without a length are answered 400, in JSON.
    const std::string bad = postSettings("{\"maxIncoming\": \"lots\"}", "Content-Type: application/json\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << bad;
    EXPECT_NE(bad.find(R"x("key":"maxIncoming","reason":"not a number (a number of 0 or more)")x"), std::string::npos) << bad;
    ScriptedConnection noLength("\r\nmaxIncoming=4");
    serveAdminRequest(node, noLength, HostAddr(loopbackIp, 40000), "cmd=settings", nullptr, false, true);
    EXPECT_EQ(noLength.output.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
    EXPECT_NE(noLength.output.find("the request names no Content-Length"), std::string::npos);
    EXPECT_EQ(sm().maxIncoming, 9);
}

TEST_F(AdminRequestTest, ClearLogEmptiesTheLog)
{
    logDebugMessage("something");
    ASSERT_GT(bed.fake().log().linesWritten(), 0u);
    ask("cmd=clearlog");
    EXPECT_EQ(bed.fake().log().linesWritten(), 0u);
}

TEST_F(AdminRequestTest, AFailedSaveIsShownOnTheSettingsPage)
{
    node.failSaves = true;
    for (const char* command : {"cmd=save", "cmd=apply&maxin=7"}) {
        std::string answer = ask(command);
        EXPECT_NE(answer.find("/admin?page=settings&saved=no"), std::string::npos) << command << "\n" << answer;
    }
    EXPECT_NE(ask("page=settings&saved=no").find("Unable to save the settings"), std::string::npos);
    // The page tells the node's own reason, never one a link brings along.
    st().saveFailure.set("cannot replace it: Permission denied", StringKind::Plain);
    const std::string page = ask("page=settings&saved=no&reason=<b>forged</b>");
    EXPECT_NE(page.find("Unable to save the settings (cannot replace it: Permission denied)"), std::string::npos);
    EXPECT_EQ(page.find("forged"), std::string::npos);
    node.failSaves = false;
    EXPECT_EQ(ask("cmd=save").find("saved=no"), std::string::npos);
    EXPECT_EQ(ask("page=settings").find("Unable to save the settings"), std::string::npos);
}

// A bad value in the form is not applied: the page it goes back to names
// each refused field and what it takes; the other fields are applied and saved.
TEST_F(AdminRequestTest, ApplyRefusesBadValuesAndThePageSaysWhich)
{
    const uint16_t port = sm().serverPort;
    const int32_t bitrate = sm().maxBitrate;
    const std::string answer = ask("cmd=apply&port=abc&maxup=-5&maxin=7&maxservents=0");
    EXPECT_EQ(locationOf(answer), "/admin?page=settings&refused=port,maxup,maxservents") << answer;
    EXPECT_EQ(sm().serverPort, port);
    EXPECT_EQ(sm().maxBitrate, bitrate);
    EXPECT_EQ(sm().maxIncoming, 7);
    EXPECT_FALSE(st().restartServers);
    EXPECT_EQ(node.saves, 1);

    const std::string page = ask("page=settings&refused=port,maxup,maxservents,nosuchfield");
    for (const char* text : {": the value sent was not taken; it must be a number from 1 to 65534.",
                             ": the value sent was not taken; it must be a number of 0 or more.",
                             "Max. Servents (from the next start) [32]: the value sent was not taken; it must be a "
                             "number from 1 to 4096."})
        EXPECT_NE(page.find(text), std::string::npos) << text;
    EXPECT_EQ(ask("page=settings").find("was not taken"), std::string::npos);
}

TEST_F(AdminRequestTest, SaveAndApplySaveTheSettings)
{
    ask("cmd=save");
    EXPECT_EQ(node.saves, 1);
    EXPECT_EQ(host.changes, 0);
    ask("cmd=apply&maxin=7");
    EXPECT_EQ(node.saves, 2);
    EXPECT_EQ(host.changes, 1);
    EXPECT_EQ(sm().maxIncoming, 7);
}

TEST_F(AdminRequestTest, StopServentsClearsOnlyTheNamedSlotsInRange)
{
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) bed.table.slot(i).thread.active = true;
    ask("cmd=stopserv&index=3&index=40&index=-1&index=31&index=x");
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i)
        EXPECT_EQ(bed.table.slot(i).thread.active.load(), i != 3 && i != 31 && i != 0) << "slot " << i;
}

TEST_F(AdminRequestTest, ConnectStopsTheSelectedSlotsOnlyWithStop)
{
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) bed.table.slot(i).thread.active = true;
    ask("cmd=connect&c2=1&c5=1&c40=1");
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) EXPECT_TRUE(bed.table.slot(i).thread.active) << i;
    ask("cmd=connect&c2=1&c5=0&c31=1&c40=1&stop=Stop");
    for (int32_t i = 0; i < ServentTable::defaultSlots; ++i)
        EXPECT_EQ(bed.table.slot(i).thread.active.load(), i != 2 && i != 31) << "slot " << i;
}

TEST_F(AdminRequestTest, ClearEmptiesTheNamedCachesAndThePacketCounters)
{
    auto fill = [&] {
        st().hostCache.clear();
        st().hostCache.rememberHost(HostAddr(0x01020304u, 7144), hostServent, 0, UniqueId());
        st().hostCache.rememberHost(HostAddr(0x01020305u, 7144), hostChannel, 0, UniqueId());
        st().hostCache.rememberHost(HostAddr(0x01020306u, 7144), hostStream, 0, UniqueId());
    };
    fill();
    ask("cmd=clear&hostcache=1");
    EXPECT_EQ(st().hostCache.countHostsOfType(hostServent), 0);
    EXPECT_EQ(st().hostCache.countHostsOfType(hostChannel), 1);
    EXPECT_EQ(st().hostCache.countHostsOfType(hostStream), 1);
    fill();
    ask("cmd=clear&channelcache=0&streamcache");
    EXPECT_EQ(st().hostCache.countHostsOfType(hostServent), 1);
    EXPECT_EQ(st().hostCache.countHostsOfType(hostChannel), 0);
    EXPECT_EQ(st().hostCache.countHostsOfType(hostStream), 0);

    bed.fake().stats().add(StatCounters::packetsIn, 5);
    bed.fake().stats().add(StatCounters::packetBytesOut, 5);
    bed.fake().stats().add(StatCounters::bytesIn, 5);
    uint32_t socketBytes = bed.fake().stats().total(StatCounters::bytesIn);
    st().recordAgentVersion(0x1234);
    ask("cmd=clear&packets=1");
    EXPECT_EQ(bed.fake().stats().total(StatCounters::packetsIn), 0u);
    EXPECT_EQ(bed.fake().stats().total(StatCounters::packetBytesOut), 0u);
    EXPECT_EQ(bed.fake().stats().total(StatCounters::bytesIn), socketBytes);
    std::array<AgentVersion, NodeState::maxAgentVersions> versions;
    EXPECT_EQ(st().copyAgentVersions(versions), 0);
}

TEST_F(AdminRequestTest, UpgradeRedirectsThroughTheRedirectCommand)
{
    st().updateURL.set("http://example.com/new");
    EXPECT_EQ(locationOf(ask("cmd=upgrade")), "/admin?cmd=redirect&url=http://example.com/new");
    // An address that carries line breaks cannot add header lines.
    st().updateURL.set("http://example.com/\r\nSet-Cookie: id=x");
    EXPECT_EQ(ask("cmd=upgrade"), "HTTP/1.0 302 Found\r\nLocation: /admin?cmd=redirect&url=http://example.com/\r\n\r\n");
}

TEST_F(AdminRequestTest, ShutdownCommandAndPageSetTheCountdown)
{
    ask("cmd=shutdown");
    EXPECT_EQ(st().shutdownCountdown, 1);
    ask("page=shutdown");
    EXPECT_EQ(st().shutdownCountdown, 3);
}

TEST_F(AdminRequestTest, RedirectPageRefreshesToTheEscapedAddress)
{
    std::string answer = ask("cmd=redirect&url=www.example.com/a%20b&x=1");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: text/html\r\n", 0), 0u);
    FixedString expected("http://www.example.com/a b", StringKind::Plain);
    expected.recode(StringKind::Html);
    EXPECT_TRUE(contains(answer, std::string("<meta http-equiv=\"refresh\" content=\"0;URL=") + expected.text() + "\">"))
        << answer;
    EXPECT_TRUE(contains(answer, "<body><h3>Please wait...</h3></body></html>"));

    // A scheme already present (any case) is kept.
    FixedString secure("HTTP://example.com/", StringKind::Plain);
    secure.recode(StringKind::Html);
    EXPECT_TRUE(contains(ask("cmd=redirect&url=HTTP://example.com/"), std::string("URL=") + secure.text() + "\""));

    // Whatever the address holds, it cannot leave the attribute.
    std::string hostile = ask("cmd=redirect&url=x%22%3E%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_FALSE(contains(hostile, "<script>"));
    EXPECT_FALSE(contains(hostile, "x\">"));
}

TEST_F(AdminRequestTest, NetAddOpensPeerConnectionsOnTheNamedNetwork)
{
    ask("net=add&ip=10.0.0.7&id=000102030405060708090A0B0C0D0E0F&ip=10.0.0.8:7200&ip=bogus");
    Servent* first = bed.table.findSlotByHost(0x0A000007u, 7144, UniqueId());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, Servent::typeOut);
    UniqueId network;
    network.fromText("000102030405060708090A0B0C0D0E0F");
    EXPECT_NE(bed.table.findSlotByHost(0x0A000008u, 7200, network), nullptr);
    EXPECT_TRUE(wasLogged("Added connection: 10.0.0.7"));
    EXPECT_TRUE(wasLogged("Added connection: 10.0.0.8:7200"));
    EXPECT_FALSE(wasLogged("Added connection: bogus"));
}

// ---- Channel commands ------------------------------------------------------------------

TEST_F(AdminRequestTest, StopBumpAndKeepActOnTheNamedChannelOnly)
{
    Channel* a = addChannel("a", 0xA0);
    Channel* b = addChannel("b", 0xB0);
    ASSERT_TRUE(a && b);
    a->thread.active = true;
    b->thread.active = true;
    std::string id = idText(a->info.id);

    ask("cmd=bump&id=" + id);
    EXPECT_TRUE(a->bumped);
    EXPECT_FALSE(b->bumped);
    ask("cmd=keep&id=" + id);
    EXPECT_TRUE(a->stayConnected);
    ask("cmd=keep&id=" + id);
    EXPECT_FALSE(a->stayConnected);
    EXPECT_FALSE(b->stayConnected);

    uint32_t before = bed.fake().getTime();
    ask("cmd=stop&id=" + id);
    EXPECT_FALSE(a->thread.active);
    EXPECT_TRUE(b->thread.active);
    EXPECT_GE(bed.fake().getTime(), before) << "the pause uses the services' sleep";

    // Unknown or missing identifiers change nothing.
    ask("cmd=stop&id=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    ask("cmd=stop");
    ask("cmd=bump&id=zz");
    EXPECT_TRUE(b->thread.active);
    EXPECT_FALSE(b->bumped);
}

TEST_F(AdminRequestTest, ChanSelectsChannelsByTheirIndex)
{
    Channel* a = addChannel("a", 0xA0);
    Channel* b = addChannel("b", 0xB0);
    Channel* c = addChannel("c", 0xC0);
    ASSERT_TRUE(a && b && c);
    for (Channel* ch : {a, b, c}) ch->thread.active = true;
    std::string selectA = "c" + std::to_string(a->index) + "=1";
    std::string selectC = "c" + std::to_string(c->index) + "=1";

    EXPECT_EQ(locationOf(ask("cmd=chan&" + selectA + "&" + selectC + "&bump=Bump")), "/admin?page=mychans");
    EXPECT_TRUE(a->bumped);
    EXPECT_FALSE(b->bumped);
    EXPECT_TRUE(c->bumped);

    ask("cmd=chan&" + selectC + "&keep=Keep");
    EXPECT_TRUE(c->stayConnected);
    EXPECT_FALSE(a->stayConnected);

    ask("cmd=chan&" + selectA + "&c99=1&c0=1&stop=Stop");
    EXPECT_FALSE(a->thread.active);
    EXPECT_TRUE(b->thread.active);
    EXPECT_TRUE(c->thread.active);
}

TEST_F(AdminRequestTest, PlayWithNothingSelectedEndsTheRequest)
{
    addChannel("a", 0xA0);
    try {
        ask("cmd=chan&c99=1&play=Play");
        FAIL() << "expected a failure";
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "Nothing to play");
    }
}

// A whole request on a real connection, through the slot that owns it: the
// "play" commands answer with a playlist of the chosen channels.
TEST_F(AdminRequestTest, PlayAnswersWithAPlaylistOnTheSlotsConnection)
{
    uint16_t port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    TcpSocket listener;
    listener.bind(HostAddr(0, port));
    Channel* a = addChannel("a", 0xA0);
    Channel* b = addChannel("b", 0xB0);
    ASSERT_TRUE(a && b);
    a->info.contentType = ContentType::MP3;
    sm().serverPort = 7144;

    auto play = [&](const std::string& query) {
        int fd = connectLoopback(port);
        EXPECT_GE(fd, 0);
        std::unique_ptr<Socket> accepted = listener.accept();
        Servent* slot = bed.table.claimSlot();
        slot->setSocket(std::move(accepted));
        sendText(fd, "User-Agent: test\r\n\r\n");
        try {
            AdminSession(*slot).serve(query.c_str());
        } catch (const StreamException& e) {
            ADD_FAILURE() << e.what();
        }
        slot->reset(true);
        std::string answer = readUntilClosed(fd, std::chrono::seconds(5));
        ::close(fd);
        return answer;
    };

    std::string answer = play("cmd=chan&c" + std::to_string(a->index) + "=1&play=Play");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(contains(answer, "/stream/" + idText(a->info.id))) << answer;
    EXPECT_FALSE(contains(answer, idText(b->info.id)));

    ChannelInfo listed = hitListInfo("listed", 0x43);
    ASSERT_TRUE(channels.hitLists().newHitList(listed));
    int32_t list = -1;
    channels.hitLists().withHitList(listed.id, [&](const HitList& l) { list = l.index; });
    answer = play("cmd=hitlist&c" + std::to_string(list) + "=1&play=Play");
    EXPECT_TRUE(contains(answer, "/stream/" + idText(listed.id))) << answer;
    EXPECT_NE(channels.channelById(listed.id), nullptr) << "the channel is relayed for the player";
}

TEST_F(AdminRequestTest, RelayStartsAKeptRelayOfAnAnnouncedChannel)
{
    ChannelInfo info = hitListInfo("announced", 0x55);
    ASSERT_TRUE(channels.hitLists().newHitList(info));
    EXPECT_EQ(locationOf(ask("cmd=relay&id=" + idText(info.id))), "/admin?page=mychans");
    Channel* ch = channels.channelById(info.id);
    ASSERT_NE(ch, nullptr);
    EXPECT_STREQ(ch->info.name.text(), "announced");
    EXPECT_TRUE(ch->stayConnected);
    EXPECT_EQ(ch->getRole(), ChannelRole::RELAY);
    EXPECT_TRUE(ch->thread.active);

    // A second request finds the channel and starts nothing new.
    ask("cmd=relay&id=" + idText(info.id));
    Channel* all[ChannelManager::channelSlots];
    EXPECT_EQ(channels.matchChannels(ChannelInfo(), all, ChannelManager::channelSlots), 1);
}

TEST_F(AdminRequestTest, RelayFailuresEndTheRequest)
{
    auto failure = [&](const std::string& query) -> std::string {
        try {
            ask(query);
        } catch (const StreamException& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(failure("cmd=relay&id=0102030405060708090A0B0C0D0E0F10"), "channel not found");
    EXPECT_EQ(failure("cmd=relay"), "channel not found");

    ChannelInfo info = hitListInfo("announced", 0x55);
    ASSERT_TRUE(channels.hitLists().newHitList(info));
    for (int i = 0; i < ChannelManager::channelSlots; ++i) ASSERT_NE(addChannel("filler", uint8_t(i + 1)), nullptr);
    EXPECT_EQ(failure("cmd=relay&id=" + idText(info.id)), "out of channels");
    int32_t list = -1;
    channels.hitLists().withHitList(info.id, [&](const HitList& l) { list = l.index; });
    EXPECT_EQ(failure("cmd=hitlist&c" + std::to_string(list) + "=1&relay=1"), "out of channels");
}

TEST_F(AdminRequestTest, HitListRelaysTheSelectedLists)
{
    ChannelInfo one = hitListInfo("one", 0x11);
    ChannelInfo two = hitListInfo("two", 0x22);
    ChannelInfo three = hitListInfo("three", 0x33);
    for (const ChannelInfo* info : {&one, &two, &three}) ASSERT_TRUE(channels.hitLists().newHitList(*info));
    auto indexOf = [&](const ChannelInfo& info) {
        int32_t index = -1;
        channels.hitLists().withHitList(info.id, [&](const HitList& l) { index = l.index; });
        return std::to_string(index);
    };

    // Without "relay" the channels start but are not kept, and nothing is answered.
    EXPECT_EQ(ask("cmd=hitlist&c" + indexOf(one) + "=1&c250=1"), "");
    Channel* ch = channels.channelById(one.id);
    ASSERT_NE(ch, nullptr);
    EXPECT_FALSE(ch->stayConnected);

    EXPECT_EQ(locationOf(ask("cmd=hitlist&c" + indexOf(two) + "=1&c" + indexOf(three) + "=1&relay=Relay")),
              "/admin?page=mychans");
    ASSERT_NE(channels.channelById(two.id), nullptr);
    ASSERT_NE(channels.channelById(three.id), nullptr);
    EXPECT_TRUE(channels.channelById(two.id)->stayConnected);
    Channel* all[ChannelManager::channelSlots];
    EXPECT_EQ(channels.matchChannels(ChannelInfo(), all, ChannelManager::channelSlots), 3);
}

TEST_F(AdminRequestTest, FetchStartsABroadcastFromTheDecodedUrl)
{
    ask("cmd=fetch&url=http%3A%2F%2F127.0.0.1%3A1%2Fradio&name=My+Radio&desc=a%26b&genre=jazz&contact=http%3A%2F%2Fx"
        "&bitrate=128&type=OGG");
    Channel* all[ChannelManager::channelSlots];
    ASSERT_EQ(channels.matchChannels(ChannelInfo(), all, ChannelManager::channelSlots), 1);
    Channel& ch = *all[0];
    EXPECT_STREQ(ch.info.name.text(), "My Radio");
    EXPECT_STREQ(ch.info.desc.text(), "a&b");
    EXPECT_STREQ(ch.info.genre.text(), "jazz");
    EXPECT_STREQ(ch.info.url.text(), "http://x");
    EXPECT_EQ(ch.info.bitrate, 128);
    EXPECT_EQ(ch.info.contentType, ContentType::OGG);
    EXPECT_STREQ(ch.sourceURL.text(), "http://127.0.0.1:1/radio");
    EXPECT_EQ(ch.getRole(), ChannelRole::BROADCAST);
}

TEST_F(AdminRequestTest, FindAndStopFindDriveTheSearch)
{
    ask("cmd=find&name=abc&genre=rock&bitrate=128&id=0102030405060708090A0B0C0D0E0F10");
    EXPECT_TRUE(channels.searching);
    EXPECT_STREQ(channels.searchQuery.name.text(), "abc");
    EXPECT_STREQ(channels.searchQuery.genre.text(), "rock");
    EXPECT_EQ(channels.searchQuery.bitrate, 128);
    EXPECT_EQ(idText(channels.searchQuery.id), "0102030405060708090A0B0C0D0E0F10");
    ask("cmd=stopfind");
    EXPECT_FALSE(channels.searching);
}

// ---- Pages ------------------------------------------------------------------------------

// Each page request reaches its page: the menu item of the page is the bold
// one, and a text only that page writes is there.
TEST_F(AdminRequestTest, PageRequestsReachTheirPages)
{
    logMessage("a line for the log page");
    ChannelInfo listed = hitListInfo("listed", 0x42);
    ASSERT_TRUE(channels.hitLists().newHitList(listed));

    struct Case {
        std::string query;
        const char* menuPage;  // the page whose menu link is bold, or null
        const char* text;
    } cases[] = {
        {"page=index", "index", "<b>Information</b>"},
        {"page=chans", "chans", "/admin?page=chans&sort=hosts&dir=up"},
        {"page=mychans", "mychans", "<b>Keep</b>"},
        {"page=broadcast", "broadcast", "<b>External Source</b>"},
        {"page=connections", "connections", "<b>Queue<br>(nrm/pri)</b>"},
        {"page=settings", "settings", "name=\"passnew\""},
        {"page=viewlog", "viewlog", "View tail"},
        {"page=viewnet", nullptr, "<b>Packets</b>"},
        {"page=logout", "logout", "value=\"shutdown\""},
        {"page=chaninfo&id=" + idText(listed.id) + "&relay=0", nullptr, "<b>Channel Information</b>"},
        {"page=winamp-settings", nullptr, "Save Settings"},
        {"page=winamp-chans", nullptr, "Stop Search"},
        {"page=winamp-chans&stop=Stop", nullptr, "Displayed "},
        {"page=shutdown", nullptr, "Velmoray will shutdown in 3 seconds"},
        {"", "index", "<b>Information</b>"},
        {"cmd=nosuchthing", "index", "<b>Information</b>"},
        {"page=nosuchpage", "index", "<b>Information</b>"},
    };
    const char* menus[] = {"index", "chans", "mychans", "broadcast", "connections", "settings", "viewlog", "logout"};
    for (const Case& c : cases) {
        std::string answer = ask(c.query);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.query;
        EXPECT_TRUE(contains(answer, c.text)) << c.query << " lacks " << c.text;
        EXPECT_TRUE(contains(answer, "<title>Velmoray on ")) << c.query;
        for (const char* menu : menus) {
            bool bold = contains(answer, std::string("href=\"/admin?page=") + menu + "\" ><b>");
            EXPECT_EQ(bold, c.menuPage && std::strcmp(c.menuPage, menu) == 0) << c.query << ": menu " << menu;
        }
    }
    EXPECT_FALSE(contains(ask("page=settings"), "Save Settings"));
}

TEST_F(AdminRequestTest, ChannelListReadsSortAndDirectionInOrder)
{
    ChannelInfo few = hitListInfo("Alpha", 0x61);
    ChannelInfo many = hitListInfo("Beta", 0x62);
    ChannelHit hit;
    hit.init();
    hit.host = HostAddr(0x0A000001u, 7144);
    ASSERT_TRUE(channels.hitLists().storeHit(few, hit));
    for (uint32_t i = 0; i < 3; ++i) {
        hit.host = HostAddr(0x0A000010u + i, 7144);
        ASSERT_TRUE(channels.hitLists().storeHit(many, hit));
    }
    auto alphaFirst = [&](const std::string& query) {
        std::string page = ask(query);
        size_t alpha = page.find("<b>Alpha</b>"), beta = page.find("<b>Beta</b>");
        EXPECT_NE(alpha, std::string::npos) << query;
        EXPECT_NE(beta, std::string::npos) << query;
        return alpha < beta;
    };
    EXPECT_FALSE(alphaFirst("page=chans&sort=hosts&dir=up")) << "the most hits first";
    EXPECT_TRUE(alphaFirst("page=chans&sort=hosts")) << "the fewest hits first";
    EXPECT_TRUE(alphaFirst("page=chans&sort=bogus&dir=down")) << "an unknown key keeps the name";
    EXPECT_FALSE(alphaFirst("page=chans&sort=bogus&dir=up"));
    EXPECT_FALSE(alphaFirst("page=chans&sort=name&dir=down&sort=hosts&dir=sideways&dir=up")) << "the later pair wins";
    EXPECT_TRUE(alphaFirst("page=chans&dir=up&sort=hosts&dir=down"));
}

TEST_F(AdminRequestTest, PagesRenderWhileChannelsAndHitListsChange)
{
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (uint32_t round = 0; !done; ++round) {
            ChannelInfo info = hitListInfo("churn", uint8_t(round % 7 + 1));
            info.genre.set("g\"<&>");
            ChannelHit hit;
            hit.init();
            hit.host = HostAddr(0x0A000100u + round % 50, 7144);
            channels.hitLists().storeHit(info, hit);
            if (round % 5 == 0) channels.hitLists().clearHitLists();
            if (Channel* ch = channels.newChannel(info)) ch->setStatus(ChannelStatus::RECEIVE);
            if (round % 3 == 0)
                for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) channels.channel(i).reset();
        }
    });
    const char* queries[] = {"page=index", "page=chans&sort=hosts&dir=up", "page=mychans", "page=broadcast",
                             "page=winamp-chans", "page=winamp-chans&stop=1", "cmd=viewxml"};
    for (int pass = 0; pass < 20; ++pass)
        for (const char* q : queries) {
            std::string answer;
            ASSERT_NO_THROW(answer = ask(q)) << q;
            EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << q;
        }
    done = true;
    churn.join();
}

// ---- The settings form -------------------------------------------------------------------

TEST_F(AdminRequestTest, ApplySetsEachField)
{
    applySettingsForm(node,
        "serveractive=0&port=7200&icymeta=20000&passnew=n%26w&root=1&forceip=1.2.3.4&djmsg=Hello+DJ%21"
        "&pcmsg=root%20msg&max_pr_time=11&max_pr_wait=12&maxup=13&maxstream=14&maxlisten=15&maxin=16&maxout=17"
        "&maxinhost=99&maxtry=18&minconn=19&servbw=20&clientactive=0&idlekill=1&relaymode=9&lookup=host%3A7144&deadhitage=21"
        "&refresh=22&auth=http&expire=never&proxytype=4&proxyhost=proxy&proxylogin=me&proxypass=pw&proxyport=1080"
        "&unknown=1");
    NodeSettings& s = sm();
    EXPECT_FALSE(s.autoServe);
    EXPECT_EQ(s.serverPort, 7200);
    EXPECT_EQ(channels.icyMetaInterval, 8192) << "20000 is out of range: refused, not bounded";
    EXPECT_STREQ(s.password.get().text(), "n%26w") << "copied as it arrives";
    EXPECT_TRUE(s.isRoot);
    EXPECT_STREQ(s.forceIP.get().text(), "1.2.3.4");
    EXPECT_STREQ(channels.broadcastMsg.get().text(), "Hello DJ!");
    EXPECT_STREQ(s.rootMsg.get().text(), "root msg");
    EXPECT_EQ(s.maxPreviewTime, 11);
    EXPECT_EQ(s.maxPreviewWait, 12);
    EXPECT_EQ(s.maxBitrate, 13);
    EXPECT_EQ(s.maxStreams, 14);
    EXPECT_EQ(channels.maxStreamsPerChannel, 15);
    EXPECT_EQ(s.maxIncoming, 16);
    EXPECT_EQ(s.maxIncomingPerHost, NodeSettings::defaultMaxIncomingPerHost) << "99 is beyond the slot count: refused";
    EXPECT_EQ(s.maxOutgoing, 17);
    EXPECT_EQ(s.maxTryout, 18);
    EXPECT_EQ(s.minConnected, 19);
    EXPECT_EQ(s.serventBandwidth, 20);
    EXPECT_FALSE(s.autoConnect);
    EXPECT_TRUE(s.autoIDLEkill);
    EXPECT_EQ(s.autoRelayKeep, 9);
    EXPECT_STREQ(s.lookupHost.get().text(), "host:7144");
    EXPECT_EQ(channels.deadHitAge, 21);
    EXPECT_EQ(s.refreshHTML, 22);
    EXPECT_EQ(s.authType, NodeSettings::authHttpBasic);
    EXPECT_TRUE(s.cookiesPersist);
    EXPECT_EQ(s.proxyType, NodeSettings::proxySocks5);
    EXPECT_STREQ(s.proxyHost.get().text(), "proxy");
    EXPECT_STREQ(s.proxyLogin.get().text(), "me");
    EXPECT_STREQ(s.proxyPass.get().text(), "pw");
    EXPECT_EQ(s.proxyPort, 1080);
}

// What a change sets off goes with the setting: a new port moves the
// listeners (and the same port does not), a new DJ message reaches the
// channels already broadcasting.
TEST_F(AdminRequestTest, ApplySetsOffWhatEachChangeDoes)
{
    const std::string port = std::to_string(sm().serverPort + 10);
    struct Case {
        std::string query;
        bool restart;
    };
    const Case cases[] = {{"port=" + port, true}, {"port=" + port, false}, {"maxin=4", false}};
    for (const Case& c : cases) {
        st().restartServers = false;
        applySettingsForm(node, c.query.c_str());
        EXPECT_EQ(st().restartServers, c.restart) << c.query;
    }
    EXPECT_EQ(st().ownHost().port, uint16_t(std::stoi(port)));
}

TEST_F(AdminRequestTest, ApplyBoundsAndKeepsValues)
{
    sm().password.set("old");
    sm().proxyPass.set("oldproxy");
    sm().authType = NodeSettings::authHttpBasic;
    sm().cookiesPersist = true;
    applySettingsForm(node, "icymeta=-5&passnew=&proxypass=&proxytype=5&auth=other&expire=later");
    EXPECT_EQ(channels.icyMetaInterval, 8192) << "refused, not bounded";
    EXPECT_STREQ(sm().password.get().text(), "old");
    EXPECT_STREQ(sm().proxyPass.get().text(), "oldproxy");
    EXPECT_EQ(sm().proxyType, 0);
    EXPECT_EQ(sm().authType, NodeSettings::authHttpBasic);
    EXPECT_TRUE(sm().cookiesPersist);

    applySettingsForm(node, "auth=cookie&expire=session&proxytype=1");
    EXPECT_EQ(sm().authType, NodeSettings::authCookie);
    EXPECT_FALSE(sm().cookiesPersist);
    EXPECT_EQ(sm().proxyType, NodeSettings::proxyHttp);

    // Texts are cut to their settings' sizes; the last byte stays NUL.
    std::string longText(600, 'p');
    applySettingsForm(node, ("passnew=" + longText + "&forceip=" + longText + "&proxyhost=" + longText).c_str());
    EXPECT_EQ(std::strlen(sm().password.get().text()), 63u);
    EXPECT_EQ(std::strlen(sm().forceIP.get().text()), 63u);
    EXPECT_EQ(std::strlen(sm().proxyHost.get().text()), 127u);
}

TEST_F(AdminRequestTest, ApplyReadsCheckBoxesByPresence)
{
    applySettingsForm(node, "logDebug=1&logChannel=1&allowHTML1=1&allowServent1=1&allowData2=1&allowBroadcast2=1"
                      "&proxyauthenticate=1");
    EXPECT_EQ(sm().logMask(), LogSwitches::debugBit | LogSwitches::channelBit);
    EXPECT_EQ(sm().allowServer1, NodeSettings::allowHTML | NodeSettings::allowServent);
    EXPECT_EQ(sm().allowServer2, NodeSettings::allowData | NodeSettings::allowBroadcast);
    EXPECT_TRUE(sm().proxyAuthenticate);

    applySettingsForm(node, "logErrors=1&logNetwork=1&allowData1=1&allowBroadcast1=1&allowHTML2=1&allowServent2=1");
    EXPECT_EQ(sm().logMask(), LogSwitches::errorsBit | LogSwitches::networkBit);
    EXPECT_EQ(sm().allowServer1, NodeSettings::allowData | NodeSettings::allowBroadcast);
    EXPECT_EQ(sm().allowServer2, NodeSettings::allowHTML | NodeSettings::allowServent);
    EXPECT_FALSE(sm().proxyAuthenticate);

    applySettingsForm(node, "");
    EXPECT_EQ(sm().logMask(), 0u);
    EXPECT_EQ(sm().allowServer1, 0u);
    EXPECT_EQ(sm().allowServer2, 0u);
}

TEST_F(AdminRequestTest, ApplyRebuildsTheFiltersRowByRow)
{
    applySettingsForm(node, "filt_ip0=255.255.255.255&filt_nw0=1&filt_di0=1"
                      "&filt_ip1=192.168.255.255&filt_pr1=1"
                      "&filt_ip2=&filt_bn2=1"
                      "&filt_ip3=10.0.0.9&filt_bn3=1&filt_nw9=1");
    const AddressFilterList f = sm().filters.snapshot();
    ASSERT_EQ(f.count, 3);
    EXPECT_EQ(f.slots[0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(f.slots[0].flags, AddressFilter::flagNetwork | AddressFilter::flagDirect);
    EXPECT_EQ(f.slots[1].ip, 0xC0A8FFFFu);
    EXPECT_EQ(f.slots[1].flags, AddressFilter::flagPrivate);
    EXPECT_TRUE(sm().filters.matchesFilter(AddressFilter::flagPrivate, HostAddr(0xC0A80A0Bu, 0)));
    // The empty row added nothing; its flags went to a slot outside the count,
    // and that slot was taken by the next address.
    EXPECT_EQ(f.slots[2].ip, 0x0A000009u);
    EXPECT_EQ(f.slots[2].flags, AddressFilter::flagBan | AddressFilter::flagNetwork)
        << "the number in a flag's name is not read";
    EXPECT_EQ(f.slots[3].ip, 0u);
}

// Browsers send an IPv6 filter's ":" and "/" escaped; the page shows it back.
TEST_F(AdminRequestTest, ApplyTakesIPv6FiltersAsBrowsersSendThem)
{
    applySettingsForm(node, "filt_ip0=2001%3Adb8%3A%3A%2F32&filt_bn0=1&filt_nw0=1"
                            "&filt_ip1=%3A%3A1&filt_di1=1&filt_nw1=1"
                            "&filt_ip2=2001%3Azz%3A%3A1&filt_nw2=1"
                            "&filt_ip3=255.255.255.255&filt_nw3=1");
    const AddressFilterList f = sm().filters.snapshot();
    ASSERT_EQ(f.count, 3);
    EXPECT_TRUE(f.slots[0].isIPv6());
    EXPECT_EQ(f.slots[0].flags, AddressFilter::flagBan | AddressFilter::flagNetwork);
    EXPECT_TRUE(f.slots[1].isIPv6());
    EXPECT_EQ(f.slots[2].ip, 0xFFFFFFFFu) << "the row that named no address added nothing";
    EXPECT_FALSE(sm().filters.permits(ipv6Client("2001:db8::7"), 0xFF, NodeSettings::allowHTML, false));
    EXPECT_TRUE(sm().filters.permits(ipv6Client("2001:db9::7"), 0xFF, NodeSettings::allowHTML, false));
    EXPECT_TRUE(sm().filters.matchesFilter(AddressFilter::flagDirect, ipv6Client("::1")));

    const std::string page = ask("page=settings");
    EXPECT_NE(page.find("<input name=\"filt_ip0\" type=\"text\" value=\"2001:db8::/32\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<input name=\"filt_ip1\" type=\"text\" value=\"::1\">"), std::string::npos);
}

// An apply sets the broadcast message (which refreshes every channel) before
// it reaches the filter rows; a player checked meanwhile must still find the
// filters in force, or the loopback player loses its "direct" filter and is cut.
TEST_F(AdminRequestTest, ApplyNeverShowsAHalfBuiltFilterTable)
{
    const char* form = "djmsg=On%20air&filt_ip0=255.255.255.255&filt_nw0=1"
                       "&filt_ip1=127.0.0.1&filt_pr1=1&filt_nw1=1&filt_di1=1";
    const HostAddr player(loopbackIp, 0);
    applySettingsForm(node, form);
    ASSERT_TRUE(sm().filters.matchesFilter(AddressFilter::flagDirect, player));

    std::atomic<bool> applying{true};
    std::atomic<int> checks{0}, refused{0};
    std::thread reader([&] {
        while (applying.load()) {
            if (!sm().filters.matchesFilter(AddressFilter::flagDirect, player)) ++refused;
            ++checks;
        }
    });
    for (int i = 0; i < 2000; ++i) applySettingsForm(node, form);
    applying = false;
    reader.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(refused.load(), 0) << "checks that found no direct filter, of " << checks.load();
    EXPECT_EQ(sm().filters.count(), 2);
}

TEST_F(AdminRequestTest, ApplyCountsAtMostFortyNineFilters)
{
    std::string form;
    for (int i = 0; i < 60; ++i) form += "filt_ip" + std::to_string(i) + "=10.0.0." + std::to_string(i + 1) + "&";
    applySettingsForm(node, form.c_str());
    EXPECT_EQ(sm().filters.count(), AddressFilterTable::maxFilters);
    EXPECT_EQ(sm().filters.snapshot().slots[48].ip, 0x0A000031u);
    // The spare slot holds the last row parsed, outside the count.
    EXPECT_EQ(sm().filters.snapshot().slots[49].ip, 0x0A00003Cu);
}

// ---- Hostile queries -----------------------------------------------------------------------

TEST_F(AdminRequestTest, HostileQueriesGetOrdinaryAnswers)
{
    std::string longName(5000, 'n');
    std::string longValue(5000, 'v');
    const std::string queries[] = {
        "cmd=" + longValue,
        longName + "=1&cmd=save",
        "cmd=apply&" + longName + "=" + longValue + "&djmsg=" + longValue + "&lookup=" + longValue,
        "cmd=apply&pcmsg=%&djmsg=%%%&lookup=%zz%4&passnew=%25s%25n&forceip=%s%n",
        "cmd=redirect&url=%s%n%x&#x41;&#",
        "cmd=redirect&url=" + longValue,
        "cmd=stopserv&index=99999999999999999999&index=-99999999999999999&index=2147483647",
        "cmd=chan&c-1=1&c16=1&c17=1&c2147483647=1&stop=1",
        "cmd=hitlist&c-1=1&c200=1&c9999=1&relay=1",
        "cmd=connect&c32=1&c-1=1&stop=1",
        "page=chans&sort=&dir=&sort=bitrate&sort=bogus&dir=up&dir=sideways",
        "net=add&ip=999.1.1.1&ip=1.2.3.4:99999&ip=&id=nothex&ip",
        "cmd=save&cmd=apply",
        "&&&&==&=&cmd",
        "cmd=&page=&net=",
        "cmd=unknowncommand",
        "page=nosuchpage",
        "cmd=stop&id=" + longValue,
    };
    for (const std::string& q : queries) {
        std::string answer;
        EXPECT_NO_THROW(answer = ask(q)) << q.substr(0, 80);
    }
    EXPECT_EQ(sm().filters.count(), 0);
    EXPECT_EQ(std::strlen(sm().password.get().text()), 8u) << "a percent sign is no format";
    EXPECT_STREQ(sm().password.get().text(), "%25s%25n");
}

}  // namespace
