// The running executable reaching a URL source through real proxies: tinyproxy
// (HTTP/1.1 CONNECT), danted (SOCKS4 and SOCKS5) and microsocks (SOCKS5), each
// started here on a free loopback port with a throw-away configuration, with
// and without a login; SOCKS4a through a small server of our own, since no
// packaged server speaks it. Then every way a proxy refuses, and the proxy
// settings as the file and the settings page give them.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"
#include "support/Socks4aTestServer.h"
#include "support/TestHttpSource.h"

using namespace std::chrono_literals;
using Reply = TestHttpSource::Reply;

namespace {

const std::string mediaDir = std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/";

// The throw-away login of the proxies that ask for one. danted checks it
// against the system's password database, so its user exists only inside the
// mount namespace the proxy runs in (see startDanted); this is the SHA-512
// crypt of the password there.
const std::string proxyUser = "vmproxy";
const std::string proxyPassword = "proxy-pass-1";
const std::string proxyPasswordHash =
    "$6$velmorayproxy$9/bRDcTX2ZxL1thRCPGkBnr0ZRG9RofTceRjY6iGZHLp.99qgjqoT7vmI4Z5kZPGtzxUxARwwDe0opGrQbY0x.";

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; }

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool accepting(const std::string& address, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

enum class Kind { tinyproxy, danted, microsocks, socks4a };

// One proxy server process (or our SOCKS4a server) on a loopback port, its
// configuration and log in a scratch directory of its own.
class Proxy {
public:
    Proxy()
    {
        char pattern[] = "/tmp/velmoray-proxy-XXXXXX";
        if (mkdtemp(pattern)) dir = pattern;
    }
    ~Proxy()
    {
        process.stop();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    // HTTP/1.1 CONNECT; with a login, Basic authentication. onlyPort: the one
    // target port CONNECT may reach (0: any).
    bool startTinyproxy(bool login, uint16_t onlyPort = 0)
    {
        std::string conf = "Port " + std::to_string(choosePort()) + "\nListen " + address +
                           "\nTimeout 60\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
        if (login) conf += "BasicAuth " + proxyUser + " " + proxyPassword + "\n";
        if (onlyPort) conf += "ConnectPort " + std::to_string(onlyPort) + "\n";
        writeFile(dir + "/tinyproxy.conf", conf);
        logPath = dir + "/tinyproxy.log";
        return launch({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    }

    // SOCKS4 and SOCKS5 on one port; with a login, SOCKS5 asks for the user
    // name method. blockedPort: a target port the ruleset refuses (0: none).
    bool startDanted(bool login, uint16_t blockedPort = 0)
    {
        logPath = dir + "/danted.log";
        std::string conf = "logoutput: " + logPath + "\ninternal: " + address + " port = " +
                           std::to_string(choosePort()) + "\nexternal: 127.0.0.1\nsocksmethod: " +
                           (login ? "username" : "none") +
                           "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect disconnect error\n}\n";
        if (blockedPort)
            conf += "socks block {\n  from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(blockedPort) +
                    "\n  log: connect error\n}\n";
        conf += "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n  log: connect disconnect error\n}\n";
        writeFile(dir + "/danted.conf", conf);
        if (!login) return launch({"danted", "-f", dir + "/danted.conf", "-N", "1"});

        // The user name method checks the system's password database. The test
        // user is added to copies of it that are mounted over the real files in
        // a mount namespace of the proxy's own, so the machine's never change
        // and nothing is left behind when the proxy ends.
        writeFile(dir + "/passwd",
                  readFile("/etc/passwd") + proxyUser + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
        writeFile(dir + "/shadow", proxyUser + ":" + proxyPasswordHash + ":19000:0:99999:7:::\n");
        writeFile(dir + "/run.sh", "mount --bind \"$1/passwd\" /etc/passwd && mount --bind \"$1/shadow\" /etc/shadow && "
                                   "exec danted -f \"$1/danted.conf\" -N 1\n");
        return launch({"unshare", "-m", "sh", dir + "/run.sh", dir});
    }

    // SOCKS5; with a login, -u and -P.
    bool startMicrosocks(bool login)
    {
        std::vector<std::string> argv = {"microsocks", "-i", address, "-p", std::to_string(choosePort())};
        if (login) argv.insert(argv.end(), {"-u", proxyUser, "-P", proxyPassword});
        logPath = dir + "/microsocks.log";
        return launch(argv);
    }

    bool startSocks4a()
    {
        own = std::make_unique<Socks4aTestServer>();
        port = own->port;
        return true;
    }

    std::string log()
    {
        // Its own log file, or what it prints (tinyproxy and microsocks log there).
        if (!own) return readFile(logPath) + readFile(logPath + ".out");
        std::string text;
        for (const std::string& line : own->log()) text += line + "\n";
        return text;
    }

    // The node's settings lines for this proxy.
    std::string settings(int type, bool login, const std::string& password = proxyPassword) const
    {
        std::string s = "[Proxy]\r\nproxyType = " + std::to_string(type) + "\r\nproxyHost = " + address +
                        "\r\nproxyPort = " + std::to_string(port) + "\r\n";
        if (login) s += "proxyAuthenticate = Yes\r\nproxyLogin = " + proxyUser + "\r\nproxyPass = " + password + "\r\n";
        return s;
    }

    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string dir;
    std::unique_ptr<Socks4aTestServer> own;

private:
    uint16_t choosePort()
    {
        if (port == 0) port = freeLoopbackPort();
        return port;
    }

    bool launch(const std::vector<std::string>& argv)
    {
        if (!programAvailable(argv[0])) {
            ADD_FAILURE() << argv[0] << " is missing: run scripts/install-deps.sh test";
            return false;
        }
        if (!process.start(argv, logPath + ".out")) return false;
        return waitUntil([&] { return accepting(address, port) || !process.running(); }, 10s) && process.running();
    }

    ChildProcess process;
    std::string logPath;
};

const std::string fetched = "HTTP/1.0 302 Found\r\nLocation: /admin?page=mychans\r\n\r\n";

std::string fetch(const NodeProcess& node, const std::string& url)
{
    std::string escaped;
    for (char c : url) escaped += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
    return askNode(node.port, get("/admin?cmd=fetch&url=" + escaped));
}

class ProxiedNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string mp3 = TestHttpSource::readFile(mediaDir + "tone.mp3");
        ASSERT_GT(mp3.size(), 20000u) << "the MP3 fixture is missing";
        Reply live;
        live.bytes = TestHttpSource::icyStream(mp3, 8192, "ProxiedSong",
                                               {"icy-name: ProxiedRadio", "icy-br: 32", "content-type: audio/mpeg"});
        live.repeat = true;
        http.route("/live", live);
    }

    // The node fetches the source through the proxy and a player gets the
    // channel's audio from the node.
    void expectPlays(NodeProcess& node)
    {
        EXPECT_EQ(fetch(node, http.url("/live")), fetched);
        ASSERT_TRUE(http.waitForRequests(1)) << node.log();
        std::string status;
        ASSERT_TRUE(waitUntil(
            [&] {
                status = askNode(node.port, get("/admin?cmd=viewxml"));
                return status.find("ProxiedSong") != std::string::npos;
            },
            20s))
            << node.log();
        size_t at = status.find(" id=\"");
        ASSERT_NE(at, std::string::npos) << status;
        std::string played = askNode(node.port, get("/stream/" + status.substr(at + 5, 32) + ".mp3"), 2s);
        EXPECT_EQ(played.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << played.substr(0, 300);
        size_t body = played.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_GT(played.size() - body - 4, 8192u) << "the player got the audio";
    }

    TestHttpSource http;
};

// ---- Scenario: a URL source through each kind of proxy ----------------------------

struct Route {
    const char* name;
    Kind kind;
    int type;    // proxyType
    bool login;  // the proxy asks for one and the node gives it
};

// Shown by name in test listings, rather than as the object's bytes.
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class ThroughEachProxy : public ProxiedNode, public ::testing::WithParamInterface<Route> {};

TEST_P(ThroughEachProxy, UrlSourcePlaysAndTheProxyLogsTheTunnel)
{
    const Route& r = GetParam();
    Proxy proxy;
    bool up = r.kind == Kind::tinyproxy ? proxy.startTinyproxy(r.login)
              : r.kind == Kind::danted  ? proxy.startDanted(r.login)
              : r.kind == Kind::microsocks ? proxy.startMicrosocks(r.login)
                                           : proxy.startSocks4a();
    ASSERT_TRUE(up) << proxy.log();

    NodeProcess node(proxy.settings(r.type, r.login));
    ASSERT_TRUE(node.start()) << node.log();
    expectPlays(node);

    const std::string target = std::to_string(http.port);
    std::string seen = proxy.log();
    switch (r.kind) {
    case Kind::tinyproxy:
        EXPECT_NE(seen.find("CONNECT 127.0.0.1:" + target + " HTTP/1.1"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Established connection to host \"127.0.0.1\""), std::string::npos) << seen;
        break;
    case Kind::danted: {
        // "pass(1): tcp/connect [: <client> <proxy> -> <from> 127.0.0.1.<port>", with the
        // authenticated user before the client when there is a login.
        EXPECT_NE(seen.find("127.0.0.1." + target + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("tcp/connect [: "), std::string::npos) << seen;
        if (r.login) {
            EXPECT_NE(seen.find("username%" + proxyUser + "@"), std::string::npos) << seen;
        }
        break;
    }
    case Kind::microsocks:
        EXPECT_NE(seen.find("connected to 127.0.0.1:" + target), std::string::npos) << seen;
        break;
    case Kind::socks4a:
        EXPECT_NE(seen.find("CONNECT 127.0.0.1:" + target + " (address)"), std::string::npos) << seen;
        break;
    }

    const char* handshake[] = {"", "[DBUG] Initiating HTTP/1.1 Connection", "[DBUG] Initiating SOCKS4/4a Connection",
                               "[DBUG] Initiating SOCKS4/4a Connection", "[DBUG] Initiating SOCKS5 Connection"};
    std::string log = node.log();
    EXPECT_NE(log.find(std::string(handshake[r.type]) + " (127.0.0.1:" + std::to_string(proxy.port) + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(proxyPassword), std::string::npos) << "the proxy password reached the log";
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughEachProxy,
                         ::testing::Values(Route{"TinyproxyOpen", Kind::tinyproxy, 1, false},
                                           Route{"TinyproxyBasicAuth", Kind::tinyproxy, 1, true},
                                           Route{"DantedSocks4", Kind::danted, 2, false},
                                           Route{"DantedSocks5", Kind::danted, 4, false},
                                           Route{"DantedSocks5Login", Kind::danted, 4, true},
                                           Route{"MicrosocksSocks5", Kind::microsocks, 4, false},
                                           Route{"MicrosocksSocks5Login", Kind::microsocks, 4, true},
                                           Route{"OwnSocks4a", Kind::socks4a, 3, false}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// ---- Scenario: every refusal, from the real servers ----------------------------------

struct Refusal {
    const char* name;
    Kind kind;
    bool proxyLogin;  // the proxy asks for a login
    int type;
    bool nodeLogin;           // the node sends one
    const char* password;     // the one it sends
    int targetIs;             // 0: the live source; 1: a port nobody listens on; 2: the port the proxy denies
    const char* failure;      // the node's error line after "Ch.1 error: "
    const char* proxySays;    // in the proxy's log ("": it logs no reason)
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ProxyRefuses : public ProxiedNode, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ProxyRefuses, FetchFailsWithTheKindsMessageOncePerAttemptAndTheNodeGoesOn)
{
    const Refusal& r = GetParam();
    const uint16_t closedPort = freeLoopbackPort();
    Proxy proxy;
    const uint16_t denied = r.targetIs == 2 ? http.port : 0;
    bool up = r.kind == Kind::tinyproxy ? proxy.startTinyproxy(r.proxyLogin, denied ? uint16_t(closedPort) : 0)
              : r.kind == Kind::danted  ? proxy.startDanted(r.proxyLogin, denied)
              : r.kind == Kind::microsocks ? proxy.startMicrosocks(r.proxyLogin)
                                           : proxy.startSocks4a();
    ASSERT_TRUE(up) << proxy.log();
    if (r.kind == Kind::socks4a) proxy.own->closeMidHandshake = true;

    NodeProcess node(proxy.settings(r.type, r.nodeLogin, r.password));
    ASSERT_TRUE(node.start()) << node.log();
    std::string url = r.targetIs == 1 ? "http://127.0.0.1:" + std::to_string(closedPort) + "/live" : http.url("/live");
    EXPECT_EQ(fetch(node, url), fetched);
    const std::string failure = std::string("[EROR] Ch.1 error: ") + r.failure;
    ASSERT_TRUE(waitUntil([&] { return node.logged(failure); }, 20s)) << node.log() << "\n--- proxy\n" << proxy.log();
    EXPECT_TRUE(http.requests().empty()) << "nothing reached the source";

    // The node goes on: it answers, and keeps trying the source.
    EXPECT_NE(askNode(node.port, get("/admin?cmd=viewxml")).find("<velmoray"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    std::string log = node.log();
    // One error line for each attempt, each attempt one handshake.
    EXPECT_EQ(size_t(node.countLogged(failure)), countOf(log, "[DBUG] Initiating ")) << log;
    EXPECT_EQ(countOf(log, "[EROR] "), size_t(node.countLogged(failure))) << log;
    // The refusal is the proxy's own, where its log says why.
    EXPECT_NE(proxy.log().find(r.proxySays), std::string::npos) << proxy.log();
    EXPECT_EQ(log.find(proxyPassword), std::string::npos);
}

const char* const httpRefused = "HTTP/1.1 proxy error: Error initiating connection";

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyRefuses,
    ::testing::Values(
        Refusal{"TinyproxyWithoutLogin", Kind::tinyproxy, true, 1, false, "", 0, httpRefused, ""},  // 407
        Refusal{"TinyproxyWrongPassword", Kind::tinyproxy, true, 1, true, "wrong", 0, httpRefused, ""},  // 401
        Refusal{"TinyproxyDeniedPort", Kind::tinyproxy, false, 1, false, "", 2, httpRefused,
                "Refused CONNECT method on port"},  // 403
        Refusal{"DantedWrongPassword", Kind::danted, true, 4, true, "wrong", 0, "SOCKS5 proxy error: Bad login/password",
                "system password authentication failed for user \"vmproxy\""},
        Refusal{"DantedWithoutLogin", Kind::danted, true, 4, false, "", 0,
                "SOCKS5 proxy error: Authentification method refused", "client offered no acceptable authentication method"},
        Refusal{"DantedSocks5Ruleset", Kind::danted, false, 4, false, "", 2,
                "SOCKS5 proxy error: Connection not allowed by ruleset", "blocked by higher-level socks-rule"},
        Refusal{"DantedSocks4Ruleset", Kind::danted, false, 2, false, "", 2, "SOCKS4/4a proxy error: Request rejected",
                "blocked by higher-level socks-rule"},
        Refusal{"DantedTargetRefuses", Kind::danted, false, 4, false, "", 1, "SOCKS5 proxy error: Connection refused",
                "remote peer error (Connection refused)"},
        Refusal{"MicrosocksWrongPassword", Kind::microsocks, true, 4, true, "wrong", 0,
                "SOCKS5 proxy error: Bad login/password", ""},
        Refusal{"MicrosocksTargetRefuses", Kind::microsocks, false, 4, false, "", 1,
                "SOCKS5 proxy error: Connection refused", ""},
        Refusal{"ClosesMidHandshake", Kind::socks4a, false, 3, false, "", 0, "Closed on read", "CLOSED"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ProxiedNode, UnreachableProxyFailsEachAttemptAndTheNodeGoesOn)
{
    Proxy nobody;
    nobody.port = freeLoopbackPort();
    NodeProcess node(nobody.settings(4, false));
    ASSERT_TRUE(node.start()) << node.log();
    EXPECT_EQ(fetch(node, http.url("/live")), fetched);
    // As the wrapped socket reports a refused connection.
    ASSERT_TRUE(waitUntil([&] { return node.logged("[EROR] Ch.1 error: Closed: 111"); }, 20s)) << node.log();
    EXPECT_NE(askNode(node.port, get("/admin?cmd=viewxml")).find("<velmoray"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    std::string log = node.log();
    EXPECT_EQ(countOf(log, "[EROR] Ch.1 error: "), countOf(log, "[DBUG] Initiating SOCKS5 Connection")) << log;
    EXPECT_TRUE(http.requests().empty());
}

// ---- Scenario: the settings ---------------------------------------------------------

TEST_F(ProxiedNode, NegativePortMeansTheDefaultWhichTheFileThenHolds)
{
    // 1080 is taken on 127.0.0.1 on many machines; another loopback address has it free.
    Proxy proxy;
    proxy.port = 1080;
    bool up = false;
    for (const char* address : {"127.71.80.1", "127.71.80.2", "127.71.80.3"}) {
        if (accepting(address, 1080)) continue;
        proxy.address = address;
        if ((up = proxy.startMicrosocks(false))) break;
    }
    ASSERT_TRUE(up) << "no loopback address with port 1080 free";

    NodeProcess node("[Proxy]\r\nproxyType = 4\r\nproxyHost = " + proxy.address + "\r\nproxyPort = -1\r\n");
    ASSERT_TRUE(node.start()) << node.log();
    expectPlays(node);
    EXPECT_TRUE(node.logged("[DBUG] Initiating SOCKS5 Connection (" + proxy.address + ":1080). Authentication: No"))
        << node.log();
    EXPECT_NE(proxy.log().find("connected to 127.0.0.1:" + std::to_string(http.port)), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    std::string saved = readFile(node.settingsFile());
    EXPECT_NE(saved.find("\r\nproxyPort = 1080\r\n"), std::string::npos) << saved;
}

TEST_F(ProxiedNode, HttpTypeWithoutHostUsesNoProxyAtAll)
{
    NodeProcess node("[Proxy]\r\nproxyType = 1\r\nproxyHost = \r\nproxyPort = -1\r\n");
    ASSERT_TRUE(node.start()) << node.log();
    expectPlays(node);
    EXPECT_EQ(http.requests()[0].lines[0], "GET /live HTTP/1.1") << "asked directly, not through a CONNECT";
    EXPECT_EQ(node.log().find("Initiating"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    EXPECT_NE(readFile(node.settingsFile()).find("\r\nproxyPort = -1\r\n"), std::string::npos);
}

TEST_F(ProxiedNode, SettingsPageAppliesAtTheNextConnectionAndNeverShowsThePassword)
{
    Proxy proxy;
    ASSERT_TRUE(proxy.startMicrosocks(true));
    NodeProcess node(proxy.settings(4, true, "wrong"));
    ASSERT_TRUE(node.start()) << node.log();
    EXPECT_EQ(fetch(node, http.url("/live")), fetched);
    ASSERT_TRUE(waitUntil([&] { return node.logged("[EROR] Ch.1 error: SOCKS5 proxy error: Bad login/password"); },
                          20s))
        << node.log();

    // The settings page's form, as submitted with the right password: the
    // source's next attempt goes through.
    const std::string form =
        "/admin?cmd=apply&serveractive=1&port=" + std::to_string(node.port) +
        "&icymeta=8192&passnew=&clientactive=0&lookup=127.0.0.1%3A1&deadhitage=600&refresh=5&idlekill=0"
        "&relaymode=1&maxout=8&maxin=16&maxtry=4&minconn=8&servbw=0&maxstream=8&maxlisten=8&maxup=0"
        "&max_pr_time=10&max_pr_wait=20"
        "&filt_ip0=255.255.255.255&filt_nw0=1&filt_di0=1&filt_ip1=127.0.0.1&filt_pr1=1&filt_di1=1&filt_ip2="
        "&allowHTML1=1&allowData1=1&allowBroadcast1=1&allowServent1=1&allowBroadcast2=1"
        "&auth=cookie&expire=never&logDebug=1&logErrors=1&logNetwork=1&logChannel=1"
        "&proxytype=4&proxyhost=127.0.0.1&proxyport=" + std::to_string(proxy.port) +
        "&proxyauthenticate=1&proxylogin=" + proxyUser + "&proxypass=" + proxyPassword + "&submit=Save";
    EXPECT_EQ(askNode(node.port, get(form)), "HTTP/1.0 302 Found\r\nLocation: /admin?page=settings\r\n\r\n");
    ASSERT_TRUE(http.waitForRequests(1)) << node.log();
    EXPECT_NE(proxy.log().find("connected to 127.0.0.1:" + std::to_string(http.port)), std::string::npos);

    std::string page = askNode(node.port, get("/admin?page=settings"));
    EXPECT_NE(page.find("name=\"proxypass\""), std::string::npos) << page;
    EXPECT_EQ(page.find(proxyPassword), std::string::npos) << "the password was shown back";
    EXPECT_NE(page.find("value=\"" + std::to_string(proxy.port) + "\""), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    EXPECT_EQ(node.log().find(proxyPassword), std::string::npos) << "the password reached the log";
    EXPECT_NE(readFile(node.settingsFile()).find("proxyPass = " + proxyPassword), std::string::npos)
        << "the file keeps it, as it keeps the admin password";
}

}  // namespace
