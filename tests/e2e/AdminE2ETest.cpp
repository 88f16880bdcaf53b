// The admin interface of the running executable: the settings form, cookie
// logins, HTTP Basic logins and the XML status report.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "NodeProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

// One request from a chosen loopback address: the node tells a client by the
// address it comes from, and only 127.0.0.1 is let in without a login.
std::string askFrom(const char* sourceIp, uint16_t port, const std::string& request)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "(no socket)";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, sourceIp, &local.sin_addr);
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(port);
    node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&node), sizeof node) < 0) {
        ::close(fd);
        return "(no connection)";
    }
    sendText(fd, request);
    std::string answer = readUntilClosed(fd, 15s);
    ::close(fd);
    return answer;
}

std::string get(const std::string& path, const std::string& headers = "")
{
    return "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n";
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string bodyOf(const std::string& response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// What xmllint says of the text; empty when it is well-formed XML.
std::string xmllintComplaints(const std::string& document, const std::string& dir)
{
    std::string path = dir + "/status.xml";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << document;
    }
    std::string said;
    FILE* pipe = ::popen(("xmllint --noout " + path + " 2>&1").c_str(), "r");
    if (!pipe) return "xmllint cannot be run";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
    int status = ::pclose(pipe);
    if (status != 0 && said.empty()) said = "xmllint failed (is libxml2-utils installed?)";
    return said;
}

constexpr const char* xmlHead = "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nContent-Type: text/xml\r\n";

TEST(AdminNode, ApplyChangesTheSettingsAndSavesThem)
{
    NodeProcess node{"[Privacy]\r\npassword = s3cret\r\n"};
    ASSERT_TRUE(node.start()) << node.log();
    std::string port = std::to_string(node.port);
    // The form as the settings page submits it: every box, the filters with
    // their empty last row, and the ticked check boxes.
    std::string form =
        "/admin?cmd=apply&serveractive=1&port=" + port +
        "&icymeta=4096&passnew=&djmsg=Hello+listeners&root=0&clientactive=0&lookup=127.0.0.1%3A1&deadhitage=300"
        "&refresh=7&idlekill=1&relaymode=1&maxout=2&maxin=9&maxtry=4&minconn=1&servbw=0&maxstream=6&maxlisten=3"
        "&maxup=500&max_pr_time=10&max_pr_wait=20"
        "&filt_ip0=255.255.255.255&filt_nw0=1&filt_di0=1&filt_ip1=127.0.0.1&filt_pr1=1&filt_di1=1"
        "&filt_ip2=192.168.255.255&filt_pr2=1&filt_ip3="
        "&allowHTML1=1&allowData1=1&allowBroadcast1=1&allowServent1=1&allowBroadcast2=1"
        "&auth=cookie&expire=never&logDebug=1&logErrors=1&logNetwork=1&logChannel=1"
        "&proxytype=0&proxyhost=&proxyport=0&proxylogin=&proxypass=&submit=Save";

    std::string answer = askNode(node.port, get(form));
    EXPECT_EQ(answer, "HTTP/1.0 302 Found\r\nLocation: /admin?page=settings\r\n\r\n");

    // Saved before the answer went out.
    std::string saved = readFile(node.settingsFile());
    for (const char* line : {"maxIncoming = 9", "refreshHTML = 7", "maxOutgoing = 2", "maxStreams = 6",
                             "maxStreamsPerChannel = 3", "icyMetaInterval = 4096", "broadcastMsg = Hello listeners",
                             "lookupHost = 127.0.0.1:1", "cookiesExpire = never"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    EXPECT_NE(saved.find("ip = 192.168.255.255"), std::string::npos) << saved;
    size_t filters = 0;
    for (size_t at = saved.find("[Filter]"); at != std::string::npos; at = saved.find("[Filter]", at + 1)) ++filters;
    EXPECT_EQ(filters, 3u) << "the empty row adds no filter";

    // The node still serves with the new settings; a save from the page works as well.
    EXPECT_TRUE(startsWith(askNode(node.port, get("/admin?cmd=viewxml")), xmlHead));
    EXPECT_EQ(askNode(node.port, get("/admin?cmd=save")), "HTTP/1.0 302 Found\r\nLocation: /admin?page=settings\r\n\r\n");
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

// The settings file holds the passwords: a fetch of it, however named, makes
// no channel anyone could read it from.
TEST(AdminNode, FetchingTheSettingsFileBroadcastsNothing)
{
    NodeProcess node{"[Privacy]\r\npassword = s3cret\r\n"};
    ASSERT_TRUE(node.start()) << node.log();
    const std::string path = node.settingsFile();
    for (const std::string& url : {path, "file://" + path}) {
        EXPECT_EQ(askNode(node.port, get("/admin?cmd=fetch&url=" + url + "&name=Leak")),
                  "HTTP/1.0 302 Found\r\nLocation: /admin?page=mychans\r\n\r\n");
    }
    EXPECT_TRUE(waitUntil([&] { return node.countLogged("[EROR] Ch.1 error: The settings file is never broadcast") +
                                           node.countLogged("[EROR] Ch.2 error: The settings file is never broadcast") >=
                                       2; },
                          std::chrono::seconds(10)))
        << node.log();
    // No reader ever took it, and no page shows its text.
    const std::string log = node.log();
    EXPECT_EQ(log.find("is Raw"), std::string::npos) << log;
    EXPECT_EQ(askNode(node.port, get("/admin?cmd=viewxml")).find("s3cret"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST(AdminNode, LoginCookieAdmitsTheSameAddressOnly)
{
    NodeProcess node{"[Privacy]\r\npassword = s3cret\r\n"};
    ASSERT_TRUE(node.start()) << node.log();

    // Without a login the status report is not shown to another address.
    std::string refused = askFrom("127.0.0.2", node.port, get("/admin?cmd=viewxml"));
    EXPECT_TRUE(startsWith(refused, "HTTP/1.0 200 OK\r\n")) << refused;
    EXPECT_EQ(refused.find("text/xml"), std::string::npos);
    EXPECT_NE(refused.find("name=\"pass\""), std::string::npos) << "the login form";

    EXPECT_FALSE(startsWith(askFrom("127.0.0.2", node.port, get("/admin?cmd=login&pass=wrong")), "HTTP/1.0 302"));

    std::string login = askFrom("127.0.0.2", node.port, get("/admin?cmd=login&pass=s3cret"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(login, m,
                                 std::regex("HTTP/1\\.0 302 Found\r\nSet-Cookie: id=([0-9A-F]{32}); path=/;\r\n"
                                            "Location: /\r\n\r\n")))
        << login;
    std::string cookie = "Cookie: id=" + std::string(m[1]) + "\r\n";

    EXPECT_TRUE(startsWith(askFrom("127.0.0.2", node.port, get("/admin?cmd=viewxml", cookie)), xmlHead));
    std::string elsewhere = askFrom("127.0.0.3", node.port, get("/admin?cmd=viewxml", cookie));
    EXPECT_EQ(elsewhere.find("text/xml"), std::string::npos) << elsewhere;
    EXPECT_NE(elsewhere.find("name=\"pass\""), std::string::npos);

    // Logging out ends the cookie.
    EXPECT_EQ(askFrom("127.0.0.2", node.port, get("/admin?cmd=logout", cookie)),
              "HTTP/1.0 302 Found\r\nLocation: /\r\n\r\n");
    EXPECT_EQ(askFrom("127.0.0.2", node.port, get("/admin?cmd=viewxml", cookie)).find("text/xml"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST(AdminNode, BasicModeAsksForThePassword)
{
    NodeProcess node{"[Privacy]\r\npassword = s3cret\r\n[Server]\r\nauthType = http-basic\r\n"};
    ASSERT_TRUE(node.start()) << node.log();

    const std::string refusal = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Velmoray Admin\"\r\n";
    std::string bare = askFrom("127.0.0.2", node.port, get("/admin?page=index"));
    EXPECT_TRUE(startsWith(bare, refusal)) << bare;
    EXPECT_NE(bare.find("<h3>Please enter a valid password</h3>"), std::string::npos);
    // "admin:wrong", then "anyone:s3cret".
    EXPECT_TRUE(startsWith(askFrom("127.0.0.2", node.port,
                                   get("/admin?cmd=viewxml", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n")),
                           refusal));
    EXPECT_TRUE(startsWith(askFrom("127.0.0.2", node.port,
                                   get("/admin?cmd=viewxml", "Authorization: Basic YW55b25lOnMzY3JldA==\r\n")),
                           xmlHead));
    // The loopback client needs no password.
    EXPECT_TRUE(startsWith(askNode(node.port, get("/admin?cmd=viewxml")), xmlHead));
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

// A stream server that takes connections and never answers, so a channel
// fetching from it stays in its slot while the test looks at it.
class SilentServer {
public:
    SilentServer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
    }
    ~SilentServer()
    {
        if (fd >= 0) ::close(fd);
    }
    // URL-encoded, as the fetch form sends it.
    std::string url() const { return "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2F"; }

    int fd = -1;
    uint16_t port = 0;
};

TEST(AdminNode, StatusReportIsWellFormedXml)
{
    NodeProcess node{"[Privacy]\r\npassword = s3cret\r\n"};
    ASSERT_TRUE(node.start()) << node.log();
    SilentServer source;
    ASSERT_NE(source.port, 0);
    // A channel whose texts carry markup.
    std::string fetch = askNode(node.port, get("/admin?cmd=fetch&url=" + source.url() +
                                               "&name=A%22%3C%26%3E%27B&desc=%3C%2Fchannel%3E&genre=x%22y&type=MP3"
                                               "&bitrate=64"));
    EXPECT_EQ(fetch, "HTTP/1.0 302 Found\r\nLocation: /admin?page=mychans\r\n\r\n");

    std::string status = askNode(node.port, get("/admin?cmd=viewxml"));
    ASSERT_TRUE(startsWith(status, xmlHead)) << status;
    std::string xml = bodyOf(status);
    // While the channel's source runs, its description is part of the report.
    EXPECT_TRUE(startsWith(xml, "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>")) << xml;
    EXPECT_EQ(xmllintComplaints(xml, node.dir), "") << xml;
    for (const char* element : {"<velmoray>", "<servent uptime=", "<bandwidth ", "<connections ",
                                "<channels_relayed total=", "<channels_found total=\"0\"", "<host_cache"})
        EXPECT_NE(xml.find(element), std::string::npos) << element;
    EXPECT_EQ(xml.find("A\"<"), std::string::npos) << "the name stays escaped";

    // The channel list changes while reports are made; each one stays well-formed.
    for (int i = 0; i < 5; ++i) {
        askNode(node.port, get("/admin?cmd=fetch&url=" + source.url() + "&name=ch" + std::to_string(i)));
        std::string again = bodyOf(askNode(node.port, get("/admin?cmd=viewxml")));
        EXPECT_EQ(xmllintComplaints(again, node.dir), "") << again;
    }
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
