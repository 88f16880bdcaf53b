/*
 * Keeps the program to one copy per user and lets later copies talk to the first.
 * instanceDirectory picks and checks the private directory, whose path then feeds both the lock
 * and the socket. ControlServer answers connections one after another on a single thread: a
 * connection brings one line, the handler turns it into an answer, and one line goes back.
 * sendControlRequest is the other end of that exchange. start, stop and the thread share listener
 * and running.
 */
#include "desktop/InstanceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "core/SystemServices.h"

namespace {

// Fails rather than cut a path: sun_path holds 108 bytes on Linux, so with its closing null a path
// may have 107 at most.
bool fillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads up to one line end within the time left; false on a time-out, an
// early close or a line longer than limit.
bool readLine(int fd, std::string& line, size_t limit, int timeoutMs)
{
    line.clear();
    char buffer[256];
    while (true) {
        pollfd waitFor{fd, POLLIN, 0};
        if (::poll(&waitFor, 1, timeoutMs) <= 0) return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        // The line end is not stored, and bytes behind it in the same buffer are dropped, so a
        // connection carries one line. With limit 512 a line of 512 bytes passes and a 513th fails
        // it.
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') return true;
            if (line.size() >= limit) return false;
            line.push_back(buffer[i]);
        }
    }
}

void sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the program
        // by default.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

}  // namespace

std::string instanceDirectory(std::string* error)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string directory = runtime && runtime[0] == '/' ? std::string(runtime) + "/velmoray"
                                                          : "/tmp/velmoray-" + std::to_string(::getuid());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = directory + ": " + std::strerror(errno);
        return {};
    }
    // lstat: a symbolic link planted in /tmp by someone else is not ours.
    struct stat info {};
    // Mode 0700 passes, since 0700 & 077 is 0; 0750 leaves 050 and is refused.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        if (error) *error = directory + " is not a directory of this user alone";
        return {};
    }
    return directory;
}

InstanceLock::~InstanceLock()
{
    if (fd >= 0) ::close(fd);
}

bool InstanceLock::acquire(const std::string& directory, std::string* error)
{
    const std::string path = directory + "/lock";
    // O_CLOEXEC keeps a started child program from inheriting the descriptor and holding the lock
    // after this process ends.
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) {
        ::close(file);
        return false;
    }
    fd = file;
    return true;
}

std::string controlSocketPath(const std::string& directory) { return directory + "/control"; }

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(SystemServices& sys, const std::string& directory, Handler onRequest)
{
    handler = std::move(onRequest);
    const std::string path = controlSocketPath(directory);
    sockaddr_un address;
    if (!fillAddress(path, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::unlink(path.c_str());
    // The directory is the user's alone already; the mode is a second fence.
    const mode_t before = ::umask(077);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(before);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    // The listener and running must be set before the thread starts: run ends on a listener of -1,
    // and stop waits only while running is true.
    listener.store(fd);
    thread.data = this;
    thread.func = &ControlServer::run;
    thread.active = true;
    running.store(true);
    if (!sys.startThread(&thread)) {
        // Cleared first, or stop would wait its full 300 x 10 ms = 3 s for a thread that never
        // ran.
        running.store(false);
        stop();
        return false;
    }
    return true;
}

void ControlServer::stop()
{
    thread.active = false;
    // The exchange hands the descriptor to one caller, so a second stop, as from the destructor,
    // closes nothing.
    const int fd = listener.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    // The thread sees the closed listener within its poll time-out.
    for (int waited = 0; running.load() && waited < 300; ++waited) ::usleep(10000);
}

int ControlServer::run(ThreadRecord* record)
{
    auto& server = *static_cast<ControlServer*>(record->data);
    while (record->active) {
        const int fd = server.listener.load();
        if (fd < 0) break;
        pollfd waitFor{fd, POLLIN, 0};
        // Wakes after 500 ms without a connection to look at active and listener again.
        if (::poll(&waitFor, 1, 500) <= 0) continue;
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        server.answer(connection);
        ::close(connection);
    }
    // The last use of server: once running is false, stop can return and the object may be gone.
    server.running.store(false);
    return 0;
}

void ControlServer::answer(int connection)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    // The user comes from the kernel, as recorded at connect, not from anything the client sends.
    // A refused client gets no reply line, so sendControlRequest returns empty.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
        logErrorMessage("Control request from user %d refused", int(peer.uid));
        return;
    }
    std::string request;
    if (!readLine(connection, request, maxRequest, 2000)) {
        logErrorMessage("Control request refused: too long, cut short or too slow");
        sendAll(connection, "ERROR\n");
        return;
    }
    sendAll(connection, handler(request) + "\n");
}

std::string sendControlRequest(const std::string& directory, const std::string& request, int timeoutMs)
{
    sockaddr_un address;
    if (!fillAddress(controlSocketPath(directory), address)) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        sendAll(fd, request + "\n");
        if (!readLine(fd, answer, ControlServer::maxRequest, timeoutMs)) answer.clear();
    }
    ::close(fd);
    return answer;
}
