/*
 * Runs the node's binary as a child process in a temporary directory and judges its state from the
 * log it writes to stderr. start() must succeed before a test talks to the node; it writes a
 * settings file, forks, and polls the log until both listeners report themselves. The pid ties the
 * methods together: positive means a child that has not been reaped, which stop() or the
 * destructor still has to collect. The free functions run the binary once for its output, hold a
 * raw exchange with a listening node, and compute a channel's ID.
 */
#include "NodeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "support/ServentTestBed.h"

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

NodeProcess::NodeProcess(std::string extraSettings) : extra(std::move(extraSettings))
{
    char pattern[] = "/tmp/velmoray-e2e-XXXXXX";
    // If mkdtemp fails, dir stays empty and launch() refuses to run.
    if (mkdtemp(pattern)) dir = pattern;
}

NodeProcess::~NodeProcess()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

std::string NodeProcess::settingsFile() const { return dir + "/velmoray.ini"; }

bool NodeProcess::start()
{
    // A port taken by someone else between the choice and the bind: try another pair.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch() && portsUp(std::chrono::seconds(10))) return true;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    return false;
}

bool NodeProcess::launch()
{
    // The node listens on port and port + 1, so both have to be free.
    port = freePortPair();
    if (port == 0 || dir.empty()) return false;
    {
        std::ofstream ini(settingsFile(), std::ios::binary | std::ios::trunc);
        // The extra settings come last and may open a section again, as a second [Server] does.
        // portsUp() looks for [DBUG] lines, hence logDebug.
        ini << "[Server]\r\nserverPort = " << port << "\r\n"
            << "[Client]\r\nautoConnect = No\r\nlookupHost = 127.0.0.1:1\r\n"
            << "[Debug]\r\nlogDebug = Yes\r\nlogErrors = Yes\r\nlogNetwork = Yes\r\nlogChannel = Yes\r\n"
            << extra;
    }
    // These strings are built before the fork, so the child makes nothing but system calls up to
    // exec.
    std::string logPath = dir + "/stderr.log";
    std::string binary = VELMORAY_BINARY;
    std::string ini = settingsFile();

    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nul = ::open("/dev/null", O_RDWR);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        if (nul >= 0) {
            ::dup2(nul, STDIN_FILENO);
            ::dup2(nul, STDOUT_FILENO);
        }
        // Relative paths in the settings, such as accessLog = access.log, then land in the
        // temporary directory.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execl(binary.c_str(), binary.c_str(), "-inifile", ini.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return true;
}

bool NodeProcess::portsUp(std::chrono::milliseconds limit) const
{
    return waitUntil(
        [&] {
            // A root names its listeners "Root Server".
            auto up = [&](uint16_t p) {
                // Whole lines are compared, so port 800 is not taken as up because of a line for
                // 8001.
                std::string address = "Server started: 127.0.0.1:" + std::to_string(p);
                return logged("[DBUG] " + address) || logged("[DBUG] Root " + address);
            };
            return up(port) && up(uint16_t(port + 1));
        },
        limit);
}

// Returns the raw wait status: 0 for a clean exit, 256 for exit code 1, 15 for death by SIGTERM.
// After a timeout it returns -1 and keeps the pid, so the destructor still kills the child.
int NodeProcess::stop(int signal)
{
    if (pid <= 0) return -1;
    ::kill(pid, signal);
    int status = 0;
    bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
    if (!ended) return -1;
    pid = -1;
    // A sanitizer report or a crash is in the log, which goes with the directory.
    if (status != 0) std::fprintf(stderr, "node on port %d ended with status %d; its log:\n%s\n", port, status, log().c_str());
    return status;
}

std::string NodeProcess::log() const { return readFile(dir + "/stderr.log"); }

bool NodeProcess::logged(const std::string& line) const { return countLogged(line) > 0; }

int NodeProcess::countLogged(const std::string& line) const
{
    int n = 0;
    for (const std::string& l : linesOf(log())) n += l == line;
    return n;
}

int NodeProcess::countLoggedMatching(const std::string& pattern) const
{
    // regex_match has to cover the whole line; a pattern for a part of it needs .* around it.
    const std::regex whole(pattern);
    int n = 0;
    for (const std::string& l : linesOf(log())) n += std::regex_match(l, whole);
    return n;
}

std::string hostOf(const NodeProcess& node) { return "127.0.0.1:" + std::to_string(node.port); }

std::string channelIdFor(const char* broadcastId, const std::string& name, const std::string& mount, int bitrate)
{
    UniqueId id;
    id.fromText(broadcastId);
    HostAddr own(0x7F000001u, 0);
    id.mixIn(&own, name.c_str(), mount.c_str(), bitrate);
    char text[UniqueId::textCapacity];
    id.toText(text, sizeof text);
    return text;
}

std::string runVelmoray(const std::vector<std::string>& args, int* status)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "";
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        std::string binary = VELMORAY_BINARY;
        argv.push_back(binary.data());
        // execv takes non-const pointers, which point into these copies; the vector must not
        // change after this.
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[1024];
    // Reading to the end comes before waitpid, since a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(pipeFds[0]);
    ::waitpid(child, status, 0);
    return out;
}

// Returns whatever arrived before the peer closed or the limit passed; closed tells which. Without
// a connection, closed is left untouched.
std::string askNode(uint16_t port, const std::string& request, std::chrono::milliseconds limit, bool* closed)
{
    int fd = connectLoopback(port);
    if (fd < 0) return "(no connection)";
    sendText(fd, request);
    std::string out;
    bool sawClose = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The remaining time is worked out anew each round, so a slow trickle of data cannot
        // stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            sawClose = true;
            break;
        }
        out.append(buf, size_t(n));
    }
    ::close(fd);
    if (closed) *closed = sawClose;
    return out;
}
