// The node as a daemon: it says where it listens, ends with status 1 when its
// port is taken, and reads its settings file again on SIGHUP.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "NodeProcess.h"
#include "app/TerminalHost.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

namespace {

// Runs the node as a separate process and judges it from outside: by its log, its exit status, its
// settings file and the datagrams it sends. NodeProcess starts and stops the node, except in the
// taken-port test, which forks and reaps the child itself. The node works at its own pace, so its
// effects are polled for with waitUntil. The journal test starts no node: it builds TerminalHost
// in the test process and points stderr at a file.
TEST(Daemon, SaysWhereItListensAndWhereItsAdminPagesAre)
{
    NodeProcess node;
    ASSERT_TRUE(node.start());
    const std::string p = std::to_string(node.port), q = std::to_string(node.port + 1);
    EXPECT_TRUE(waitUntil([&] {
        return node.log().find(" listening on ports " + p + " and " + q + ", admin pages at http://localhost:" + p +
                               "/admin, settings in ") != std::string::npos;
    }));
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST(Daemon, ATakenPortEndsTheNodeWithStatusOne)
{
    // Holds the first port, as another program would.
    uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    // Has to stay open until the child has ended. If it were closed earlier, the node could take
    // the port and keep running.
    int holder = listenOnHeldPort(port);
    ASSERT_GE(holder, 0);

    char pattern[] = "/tmp/velmoray-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, ini = dir + "/velmoray.ini", err = dir + "/stderr.log";
    {
        // The inner block closes the stream, so the whole file is on disk before the fork.
        std::ofstream out(ini, std::ios::binary);
        out << "[Server]\r\nserverPort = " << port << "\r\n[Client]\r\nautoConnect = No\r\nlookupHost = 127.0.0.1:1\r\n";
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through execl or _exit. _exit skips the exit handlers and stdio buffers
    // copied from the test process, and 127 keeps a failed exec apart from the expected status 1.
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        ::execl(VELMORAY_BINARY, VELMORAY_BINARY, "-inifile", ini.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so this polls. The call that returns
    // pid also reaps the child and fills status; the explicit kill and second waitpid are for a
    // timeout only.
    bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(15));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(holder);
    // Checked only after the child is reaped and the port released, because a failed ASSERT leaves
    // the test at once.
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readFile(err).find("velmoray: unable to listen on ports " + std::to_string(port)), std::string::npos)
        << readFile(err);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Runs the node on a settings file of this text until it ends by itself
// (15 s at most); its wait status and what it wrote to standard error.
struct Ended {
    bool ended = false;
    int status = 0;
    std::string err;
};

Ended runOnSettings(const std::string& text)
{
    char pattern[] = "/tmp/velmoray-daemon-XXXXXX";
    Ended out;
    if (!mkdtemp(pattern)) return out;
    const std::string dir = pattern, ini = dir + "/velmoray.ini", err = dir + "/stderr.log";
    {
        std::ofstream file(ini, std::ios::binary);
        file << text;
    }
    pid_t pid = ::fork();
    if (pid < 0) return out;
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execl(VELMORAY_BINARY, VELMORAY_BINARY, "-inifile", "velmoray.ini", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    out.ended = waitUntil([&] { return ::waitpid(pid, &out.status, WNOHANG) == pid; }, std::chrono::seconds(15));
    if (!out.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    out.err = readFile(err);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return out;
}

// A port that is no port (or leaves no room for the second listener above it)
// is the operator's to mend: the node does not start, and says which line.
TEST(Daemon, APortThatIsNoPortKeepsTheNodeFromStarting)
{
    for (const char* value : {"abc", "70000", "-1", "0", "65535"}) {
        SCOPED_TRACE(value);
        const Ended run = runOnSettings(std::string("[Server]\r\nserverPort = ") + value +
                                        "\r\n[Client]\r\nautoConnect = No\r\nlookupHost = 127.0.0.1:1\r\n");
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
        const std::string why = std::string(value) == "abc" ? "not a number" : "out of range";
        EXPECT_NE(run.err.find(std::string("velmoray: velmoray.ini line 2: serverPort = ") + value + " is " + why +
                               " (a number from 1 to 65534); the node does not start"),
                  std::string::npos)
            << run.err;
    }
}

// Any other bad value is reported with its line, the node runs on the
// default or the bound, and the file keeps what the user wrote until the
// user sets a valid value; a bad port read again leaves the listeners where they are.
TEST(Daemon, BadValuesAreReportedAndTheFileKeepsThem)
{
    NodeProcess node("[Server]\r\nmaxBitrate = -5\r\nmaxIncomingPerHost = 99\r\n");
    ASSERT_TRUE(node.start()) << node.log();
    // After the ten lines that place the node, "[Server]" is line 11.
    EXPECT_TRUE(node.logged("[DBUG] " + node.settingsFile() +
                            " line 12: maxBitrate = -5 is out of range (a number of 0 or more); 128 is used instead"))
        << node.log();
    EXPECT_TRUE(node.logged("[DBUG] " + node.settingsFile() +
                            " line 13: maxIncomingPerHost = 99 is out of range (a number from 0 to 32); 32 is used instead"));

    std::string text = readFile(node.settingsFile());
    text += "[Server]\r\nserverPort = abc\r\n";
    {
        std::ofstream out(node.settingsFile(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(::kill(node.pidOf(), SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] {
        return node.log().find("serverPort = abc is not a number (a number from 1 to 65534); the value in use stays") !=
               std::string::npos;
    })) << node.log();
    EXPECT_NE(askNode(node.port, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n").find("<velmoray"), std::string::npos);

    EXPECT_EQ(node.stop(SIGTERM), 0);
    const std::string saved = readFile(node.settingsFile());
    for (const char* line : {"maxBitrate = -5\r\n", "maxIncomingPerHost = 99\r\n", "serverPort = abc\r\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
}

// A save at the end that cannot write the file is logged with the system's
// reason, whatever the log switches say.
TEST(Daemon, ASaveThatFailsAtTheEndSaysWhy)
{
    NodeProcess node("[Debug]\r\nlogErrors = No\r\nlogDebug = No\r\n");
    ASSERT_TRUE(node.start()) << node.log();
    // A folder now stands where the settings file was: nothing can replace it.
    const std::string file = node.settingsFile();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    node.stop(SIGTERM);
    EXPECT_NE(node.log().find("Unable to save settings to " + file + ": cannot replace it: Is a directory"),
              std::string::npos)
        << node.log();
    ::rmdir(file.c_str());
}

TEST(Daemon, HangUpReadsTheSettingsFileAgainAndMovesToANewPort)
{
    NodeProcess node;
    ASSERT_TRUE(node.start());
    uint16_t moved = freePortPair();
    ASSERT_NE(moved, 0);
    std::string text = readFile(node.settingsFile());
    text = std::regex_replace(text, std::regex("serverPort = [0-9]+"), "serverPort = " + std::to_string(moved));
    text += "[Server]\r\nmaxStreams = 7\r\n";
    {
        std::ofstream out(node.settingsFile(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(::kill(node.pidOf(), SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] { return node.logged("[DBUG] Server started: 127.0.0.1:" + std::to_string(moved)); }));
    EXPECT_TRUE(node.logged("[DBUG] Settings read again from " + node.settingsFile()));
    // The log names the ports it moved to, once it listens there.
    const std::string m = std::to_string(moved);
    EXPECT_TRUE(waitUntil([&] {
        return node.logged("[DBUG] Listening on ports " + m + " and " + std::to_string(moved + 1) +
                           " now, admin pages at http://localhost:" + m + "/admin");
    })) << node.log();
    // Still running, with the new settings, and saving them on the way out.
    std::string xml = askNode(moved, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
    EXPECT_NE(xml.find("<velmoray"), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    EXPECT_NE(readFile(node.settingsFile()).find("maxStreams = 7"), std::string::npos);
}

// The settings form applies a new port as SIGHUP and the desktop do: both
// listeners move, and the node answers on the new ports.
TEST(Daemon, TheSettingsFormMovesBothListenersToANewPort)
{
    NodeProcess node;
    ASSERT_TRUE(node.start());
    const uint16_t old = node.port;
    const uint16_t moved = freePortPair();
    ASSERT_NE(moved, 0);
    // As the settings page sends it: the ticked boxes and the filter rows too.
    const std::string form = "GET /admin?cmd=apply&serveractive=1&port=" + std::to_string(moved) +
                             "&allowHTML1=1&allowData1=1&allowBroadcast1=1&allowServent1=1&allowBroadcast2=1"
                             "&logDebug=1&filt_ip0=255.255.255.255&filt_nw0=1&filt_di0=1"
                             "&filt_ip1=127.0.0.1&filt_pr1=1&filt_di1=1 HTTP/1.0\r\n\r\n";
    EXPECT_EQ(askNode(old, form), "HTTP/1.0 302 Found\r\nLocation: /admin?page=settings\r\n\r\n") << node.log();
    for (uint16_t port : {moved, uint16_t(moved + 1)})
        EXPECT_TRUE(waitUntil([&] { return node.logged("[DBUG] Server started: 127.0.0.1:" + std::to_string(port)); }))
            << port << "\n" << node.log();
    const std::string xml = askNode(moved, "GET /admin?cmd=viewxml HTTP/1.0\r\n\r\n");
    EXPECT_NE(xml.find("<velmoray"), std::string::npos) << xml.substr(0, 200) << "\n" << node.log();
    // Both old listeners closed (their ports may be another test's by now).
    EXPECT_GE(node.countLogged("[DBUG] Server stopped"), 2) << node.log();
    EXPECT_NE(readFile(node.settingsFile()).find("serverPort = " + std::to_string(moved)), std::string::npos);
    EXPECT_EQ(node.stop(SIGTERM), 0) << node.log();
}

// A service manager's notification socket, as systemd gives one in NOTIFY_SOCKET.
class FakeNotifySocket {
public:
    FakeNotifySocket()
    {
        char pattern[] = "/tmp/velmoray-notify-XXXXXX";
        if (mkdtemp(pattern)) dir = pattern;
        path = dir + "/notify";
        // Datagrams keep their boundaries and queue in order, so one recv gives one whole
        // notification, even if it arrived before anyone asked.
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
        // A constructor cannot use ASSERT, so the result is kept here for the test to check before
        // it relies on the socket.
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~FakeNotifySocket()
    {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // The next datagram, or "" when none came within the limit.
    std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::string got;
        char buf[512];
        waitUntil(
            [&] {
                // MSG_DONTWAIT returns at once when the queue is empty, which leaves the time
                // limit to waitUntil.
                ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) got.assign(buf, size_t(n));
                return n > 0;
            },
            limit);
        return got;
    }
    std::string dir, path;
    int fd = -1;
    bool bound = false;
};

TEST(Daemon, LinesToTheJournalCarryTheirPriority)
{
    char pattern[] = "/tmp/velmoray-journal-XXXXXX";
    int file = mkstemp(pattern);
    ASSERT_GE(file, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(file, &info), 0);
    // JOURNAL_STREAM holds device and inode as "dev:inode", for example "2049:131". Using the
    // temporary file's own numbers makes stderr look like the journal once it is redirected there.
    const std::string journal = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);

    // Flushed before the switch so that earlier output does not end up in the file, and again
    // before stderr is restored so that the three lines do.
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
    // Each host is built under a different value, and the variable is gone before any line is
    // shown, so the choice of prefixes must be made at construction.
    TerminalHost toJournal("velmoray.ini");
    ::setenv("JOURNAL_STREAM", "1:1", 1);  // some other stream: no prefixes
    TerminalHost toTerminal("velmoray.ini");
    ::unsetenv("JOURNAL_STREAM");
    toJournal.showLogLine(LogType::Error, "broken");
    toJournal.showLogLine(LogType::Debug, "fine");
    toTerminal.showLogLine(LogType::Error, "plain");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);

    // The prefixes are syslog levels: 3 is error and 6 is informational, which is where debug
    // lines go.
    EXPECT_EQ(readFile(pattern), "<3>[EROR] broken\n<6>[DBUG] fine\n[EROR] plain\n");
    ::unlink(pattern);
}

TEST(Daemon, TellsTheServiceManagerWhenItIsReadyReloadingAndStopping)
{
    FakeNotifySocket manager;
    ASSERT_TRUE(manager.bound);
    ::setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    NodeProcess node;
    // The node inherits the variable when it starts. The result is stored rather than asserted
    // here, so the variable is removed even if the start failed.
    bool started = node.start();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started);
    // Ready only once both listeners are up.
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Listening");
    EXPECT_TRUE(node.logged("[DBUG] Server started: 127.0.0.1:" + std::to_string(node.port + 1)));
    ASSERT_EQ(::kill(node.pidOf(), SIGHUP), 0);
    EXPECT_EQ(manager.next(), "RELOADING=1");
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(node.stop(SIGTERM), 0);
    // The datagram stays queued in the manager's socket, so it can be read after the node has
    // exited.
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

// Started with the usual soft limit of open files, the node takes all its hard
// limit allows: at the soft limit alone it could not hold a thousand players.
TEST(Daemon, TakesAllTheOpenFilesTheSystemAllows)
{
    rlimit inherited{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
    if (inherited.rlim_max <= 256) GTEST_SKIP() << "the hard limit of open files is too low to tell";
    rlimit low = inherited;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    NodeProcess node;
    const bool started = node.start();
    ::setrlimit(RLIMIT_NOFILE, &inherited);
    ASSERT_TRUE(started);

    std::istringstream limits(readFile("/proc/" + std::to_string(node.pidOf()) + "/limits"));
    std::string line, soft, hard;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
    ASSERT_FALSE(hard.empty()) << readFile("/proc/" + std::to_string(node.pidOf()) + "/limits");
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(hard, inherited.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(inherited.rlim_max));
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
