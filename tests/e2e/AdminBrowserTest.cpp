// The admin interface in a real browser: headless Chromium loads pages from the
// running node and dumps the document it parsed, so the Shift_JIS on the wire,
// the declared character set and the markup are checked as a browser sees them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NodeProcess.h"
#include "support/ServentTestBed.h"
#include "support/TestHttpSource.h"

namespace {

// The first executable of that name in a PATH directory, or empty.
std::string findOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string findChromium()
{
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string found = findOnPath(name);
        if (!found.empty()) return found;
    }
    return "";
}

struct BrowserRun {
    bool finished = false;
    int status = -1;
    std::string dom;
    std::string errors;
};

// Runs headless Chromium on url with a fresh profile in workDir and returns the
// document it dumped; a run that takes longer than the limit is killed.
BrowserRun dumpDom(const std::string& chromium, const std::string& url, const std::string& workDir,
                   std::chrono::seconds limit = std::chrono::seconds(90))
{
    static int runs = 0;
    std::string tag = std::to_string(++runs);
    std::string profile = workDir + "/chromium-profile-" + tag;
    std::string outPath = workDir + "/dom-" + tag + ".html";
    std::string errPath = workDir + "/chromium-" + tag + ".log";
    std::filesystem::create_directories(profile);

    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile};
    // Chromium's sandbox refuses to run as root; nowhere else is it turned off.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("--dump-dom");
    args.push_back(url);

    BrowserRun run;
    pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        ::setpgid(0, 0);  // its helper processes go with it when it is killed
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nul = ::open("/dev/null", O_RDONLY);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        if (nul >= 0) ::dup2(nul, STDIN_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);

    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.finished = true;
            run.status = status;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!run.finished) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    run.dom = readFile(outPath);
    run.errors = readFile(errPath);
    return run;
}

class AdminBrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chromium = findChromium();
        ASSERT_FALSE(chromium.empty()) << "chromium not found on PATH; scripts/install-deps.sh test installs it";
        ASSERT_TRUE(node.start()) << node.log();
    }

    void TearDown() override { node.stop(SIGTERM); }

    BrowserRun load(const std::string& path)
    {
        std::string url = "http://127.0.0.1:" + std::to_string(node.port) + path;
        BrowserRun run = dumpDom(chromium, url, node.dir);
        EXPECT_TRUE(run.finished) << url << " did not load in time";
        EXPECT_TRUE(run.finished && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << url << "\n" << run.errors;
        return run;
    }

    std::string chromium;
    NodeProcess node;
};

struct PageCase {
    const char* path;
    std::vector<std::string> texts;  // as the browser decoded them (its dump is UTF-8)
};

TEST_F(AdminBrowserTest, PagesParseAndShowTheirTexts)
{
    const std::string port = std::to_string(node.port);
    const std::vector<PageCase> pages = {
        {"/", {"<b>情報</b>", "全チャンネル表示", "ログアウト", "<b>Information</b>", "Network Hits Stats"}},
        {"/admin?page=index", {"<b>情報</b>", "リレーチャンネル表示", "Host cache (Servents)", "Packets/sec"}},
        {"/admin?page=chans", {"<b>全チャンネル表示</b>", "-All Genre-", "Electronica", "No channels found"}},
        {"/admin?page=settings",
         {"<b>設定</b>", "サーバー", "最大 1チャンネルあたりの送信数 [8]", "value=\"設定を保存\"",
          "name=\"port\" type=\"text\" value=\"" + port + "\"", "(only for HTTP/1.1 and SOCKS5)"}},
    };
    for (const PageCase& page : pages) {
        SCOPED_TRACE(page.path);
        BrowserRun run = load(page.path);
        const std::string& dom = run.dom;
        // The parser built the whole document: head, the frame and the footer in the body.
        EXPECT_NE(dom.find("<title>Velmoray on "), std::string::npos) << dom;
        EXPECT_NE(dom.find("charset=shift_jis"), std::string::npos);
        EXPECT_NE(dom.find("Velmoray-jp</font> v0.119D"), std::string::npos);
        EXPECT_LT(dom.find("Velmoray-jp"), dom.find("Velmoray project page"));
        size_t menuCells = 0;
        for (size_t at = dom.find("<td align=\"center\"><a href=\"/admin?page="); at != std::string::npos;
             at = dom.find("<td align=\"center\"><a href=\"/admin?page=", at + 1))
            ++menuCells;
        EXPECT_EQ(menuCells, 8u) << "the menu bar, one cell per item";
        for (const std::string& text : page.texts) EXPECT_NE(dom.find(text), std::string::npos) << text;
    }
}

// A page of another site open in this machine's browser (admitted to the admin
// pages without a login) asks the node to shut down and to clear its log: the
// node refuses both and goes on; a request without a browser's headers still works.
TEST_F(AdminBrowserTest, APageOfAnotherSiteCannotCommandTheNode)
{
    const std::string admin = "http://127.0.0.1:" + std::to_string(node.port) + "/admin?";
    TestHttpSource other;
    other.route("/page.html", TestHttpSource::Reply{TestHttpSource::response(
                                  "200 OK", {"Content-Type: text/html"},
                                  "<html><body><img src=\"" + admin + "cmd=clearlog\"><img src=\"" + admin +
                                      "page=shutdown\"><form id=\"f\" action=\"" + admin.substr(0, admin.size() - 1) +
                                      "\"><input name=\"cmd\" value=\"shutdown\"></form>"
                                      "<script>document.getElementById('f').submit()</script></body></html>")});
    BrowserRun run = dumpDom(chromium, other.url("/page.html"), node.dir);
    EXPECT_TRUE(run.finished) << run.errors;
    EXPECT_TRUE(waitUntil([&] { return node.logged("[EROR] Admin command from another site refused: cmd=clearlog"); },
                          std::chrono::seconds(20)))
        << node.log();
    EXPECT_TRUE(waitUntil([&] { return node.logged("[EROR] Admin command from another site refused: page=shutdown"); },
                          std::chrono::seconds(20)))
        << node.log();
    EXPECT_TRUE(waitUntil([&] { return node.logged("[EROR] Admin command from another site refused: cmd=shutdown"); },
                          std::chrono::seconds(20)))
        << node.log();
    // Still running a while later, with its log.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_TRUE(node.logged("[EROR] Admin command from another site refused: cmd=clearlog"));
    EXPECT_EQ(askNode(node.port, "GET /admin?cmd=clearlog HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 302 Found\r\nLocation: /admin?page=viewlog\r\n\r\n");
}

TEST_F(AdminBrowserTest, StatusReportParsesAsXml)
{
    BrowserRun run = load("/admin?cmd=viewxml");
    const std::string& dom = run.dom;
    // The browser's XML viewer keeps the parsed document beside its rendering;
    // a document it cannot parse gets a list of errors instead.
    EXPECT_EQ(dom.find("This page contains the following errors"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("error on line"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<div id=\"webkit-xml-viewer-source-xml\"><velmoray"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<channels_found total=\"0\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("<host_cache"), std::string::npos) << dom;
}

}  // namespace
