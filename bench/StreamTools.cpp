// bench_stream_tools: the clients of the stream benchmarks. Standalone on
// purpose (no node code), so the same client measures the node and Icecast.
//
//   players   N players (up to 10000) on one server for a fixed time, one epoll
//             loop on one thread, joining a few at a time (--join-window, 4); bytes per player, the share of
//             players at 95 % of --rate bytes/s or more, and the CPU seconds and the memory of watched server
//             processes (while the players are still connected) and of this client itself over exactly the
//             measured window
//   ttfb      joins one after another; time from connect to the first body byte
//   source    an encoder handshake (declaring --bitrate, default 0), then bytes
//             as fast as the socket takes them
//   loopback  one TCP connection on 127.0.0.1, writer to reader, as fast as it goes
//   cpu       CPU seconds of watched processes over a fixed time, nothing else done
//   freeport  a port N on 127.0.0.1 with N and N+1 both free (the node takes two)
//
// Every loop ends by itself: each command has a duration or a count, and every
// wait has a time-out. Only loopback addresses are accepted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Ends the process with status 1. The other codes are 2 for wrong usage and 3 for a run whose
// server refused or did not serve, so a script can tell them apart. As it never returns, callers
// need no path after it.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bench_stream_tools: %s\n", what);
    std::exit(1);
}

// Holds the words after the command as a flat list that is searched on each request. No table of
// known options exists, so a name that no command asks for is not reported.
struct Options {
    std::vector<std::string> args;

    // Without a fallback the option is required and its absence ends the process with status 2.
    // The pointer refers to storage inside args, so it is valid only while this object lives and
    // args is unchanged.
    const char* get(const char* name, const char* fallback = nullptr) const
    {
        // The first match wins: "--port 1 --port 2" gives 1. The bound i + 1 keeps the last word
        // from being taken as a name, since no value follows it.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == name) return args[i + 1].c_str();
        if (!fallback) {
            std::fprintf(stderr, "bench_stream_tools: missing %s\n", name);
            std::exit(2);
        }
        return fallback;
    }
    // Collects each occurrence in command-line order, which is what makes --watch and --header
    // repeatable. The result is empty when the option is absent.
    std::vector<std::string> all(const char* name) const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == name) out.push_back(args[i + 1]);
        return out;
    }
    // Text that is not a number becomes 0, and a fraction is cut off ("1.5" gives 1). Callers that
    // need a range check the result themselves.
    long num(const char* name, const char* fallback = nullptr) const { return std::strtol(get(name, fallback), nullptr, 10); }
};

// Returns the address in network byte order, ready for sockaddr_in. Each socket address in this
// program is built through here, so the loopback limit is enforced in one place.
in_addr loopbackAddress(const char* text)
{
    in_addr a{};
    // inet_pton takes dotted numbers only, so a host name such as "localhost" ends the run here
    // too.
    if (inet_pton(AF_INET, text, &a) != 1) fail("not an IPv4 address");
    if ((ntohl(a.s_addr) >> 24) != 127) fail("only loopback addresses (127.0.0.0/8) are allowed");
    return a;
}

// A blocking connection with a connect time-out; -1 on failure.
int connectTo(const char* host, int port, int timeoutMs)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = loopbackAddress(host);
    // Non-blocking at first, so connect returns at once and poll below can bound the wait. The
    // flag is cleared before the descriptor is handed to the caller, who then owns it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the normal answer of a non-blocking connect and means the outcome comes
    // later. Other errors are final.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also turns writable when its connect fails, so being ready is not enough: SO_ERROR
    // holds the real outcome. A poll result of 0 is the time-out.
    if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Expects a blocking socket: on a non-blocking one a full send buffer would look like a failure.
// That is why runPlayers sends its request before it sets O_NONBLOCK.
bool writeAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len) {
        // send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE that
        // would kill the process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// The text is built once per run and sent unchanged for each connection. Values of --header are
// added verbatim, each as a line of its own, before the blank line that ends the request.
std::string requestFor(const Options& o)
{
    std::string req = std::string("GET ") + o.get("--path") + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: bench-player/1.0\r\n";
    for (const std::string& h : o.all("--header")) req += h + "\r\n";
    return req + "\r\n";
}

// ---- Server process figures -------------------------------------------------

double cpuSeconds(const std::string& pid)
{
    std::ifstream f("/proc/" + pid + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so counting fields is reliable only after the last one. An unreadable file, as
    // for a process that is gone, leaves no parenthesis and gives -1.
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first word read is the state, field 3,
    // where the loop starts counting.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s. The figure
    // runs from the process's start, so callers subtract two readings.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The key includes its colon, as in "VmHWM:", so it cannot match a longer name. One more
// character, the separator, is skipped, and strtol stops before the unit. Returns -1 if the file
// or the line is missing.
long statusKiB(const std::string& pid, const char* key)
{
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    size_t keyLen = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, keyLen, key) == 0) return std::strtol(line.c_str() + keyLen + 1, nullptr, 10);
    return -1;
}

// ---- players ------------------------------------------------------------------

double ownCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Adds user and system time, whole seconds and microseconds apart, for all threads of this
    // process since it started.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One connection's progress: waiting for the head, then counting the body, then possibly closed. A
// closed player keeps its descriptor until the final tally, which closes every one exactly once.
struct Player {
    int fd = -1;
    // Whole reads are appended, so the read that completes the headers may leave the first body
    // bytes at the end of this string as well. Nothing is appended after that.
    std::string head;  // response bytes up to the end of the headers
    bool headDone = false;
    bool closed = false;
    uint64_t body = 0;       // body bytes in total
    uint64_t windowBody = 0; // body bytes inside the measured window
};

int runPlayers(const Options& o)
{
    const char* host = o.get("--host", "127.0.0.1");
    int port = int(o.num("--port"));
    int count = int(o.num("--count"));
    double seconds = double(o.num("--seconds"));
    double warmup = std::strtod(o.get("--warmup", "2"), nullptr);
    std::string label = o.get("--label", "players");
    std::vector<std::string> watched = o.all("--watch");
    const double rate = std::strtod(o.get("--rate", "0"), nullptr);  // the stream's bytes per second; 0: not judged
    if (count < 1 || count > 10000 || seconds <= 0 || seconds > 600) fail("count 1..10000, seconds 1..600");

    // A thousand players need more handles than the usual soft limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string req = requestFor(o);
    std::vector<Player> players(static_cast<size_t>(count));

    // One epoll set: a wake-up costs what is ready, not a pass over every
    // player, so the client stays cheap beside the server it loads.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) fail("epoll_create1");
    std::vector<char> buf(65536);
    std::vector<epoll_event> events(512);
    int open = 0;
    bool inWindow = false;

    auto drop = [&](Player& p) {
        p.closed = true;
        --open;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
    };
    // Reads what is ready, waiting at most waitMs.
    auto pump = [&](int waitMs) {
        int ready = ::epoll_wait(ep, events.data(), int(events.size()), waitMs);
        if (ready < 0) {
            if (errno == EINTR) return;
            fail("epoll_wait");
        }
        for (int e = 0; e < ready; ++e) {
            Player& p = players[size_t(events[size_t(e)].data.u64)];
            if (p.closed) continue;
            ssize_t n = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                drop(p);
                continue;
            }
            size_t bodyFrom = 0;
            if (!p.headDone) {
                size_t old = p.head.size();
                p.head.append(buf.data(), size_t(n));
                size_t end = p.head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (p.head.size() > 16384) drop(p);
                    continue;
                }
                p.headDone = true;
                bodyFrom = end + 4 - old;
            }
            uint64_t got = uint64_t(n) - bodyFrom;
            p.body += got;
            if (inWindow) p.windowBody += got;
        }
    };

    // Players join a few at a time: a new one connects only while fewer than
    // joinWindow are still without their answer (given a second each), and
    // those already in are read meanwhile. A burst of connects faster than the
    // server accepts overflows a short listen queue, and each dropped SYN costs
    // a second's resend: the join would then measure the queue, not the serving.
    const size_t joinWindow = size_t(std::max(1L, o.num("--join-window", "4")));
    std::vector<std::pair<size_t, Clock::time_point>> pending;
    int connectRetries = 0;
    auto joinStart = Clock::now();
    for (size_t next = 0; next < players.size() || !pending.empty();) {
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](const auto& w) {
                                         const Player& p = players[w.first];
                                         return p.headDone || p.closed || secondsSince(w.second) >= 1.0;
                                     }),
                      pending.end());
        if (next < players.size() && pending.size() < joinWindow) {
            Player& p = players[next];
            // A server with a short listen queue drops SYNs under a wide join
            // window; the kernel resends them after 1 s and 3 s, so a connect can
            // outlast its 5 s. That player tries again rather than ending the run.
            p.fd = connectTo(host, port, 5000);
            for (int attempt = 1; p.fd < 0 && attempt < 4; ++attempt) {
                ++connectRetries;
                p.fd = connectTo(host, port, 5000);
            }
            if (p.fd < 0 || !writeAll(p.fd, req.data(), req.size())) fail("player cannot connect");
            ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = next;
            if (::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev) != 0) fail("epoll_ctl");
            ++open;
            pending.emplace_back(next, Clock::now());
            ++next;
            continue;
        }
        pump(10);
    }
    const double joinSeconds = secondsSince(joinStart);

    auto start = Clock::now();
    Clock::time_point windowStart;
    std::vector<double> cpuBefore(watched.size());
    double selfBefore = 0;
    double total = warmup + seconds;

    while (open > 0) {
        double t = secondsSince(start);
        if (!inWindow && t >= warmup) {
            inWindow = true;
            windowStart = Clock::now();
            for (size_t i = 0; i < watched.size(); ++i) cpuBefore[i] = cpuSeconds(watched[i]);
            selfBefore = ownCpuSeconds();
        }
        if (t >= total) break;
        int wait = int(std::max(1.0, ((inWindow ? total : warmup) - t) * 1000.0));
        pump(std::min(wait, 100));
    }
    const double selfCpu = inWindow ? ownCpuSeconds() - selfBefore : 0;
    double window = inWindow ? secondsSince(windowStart) : 0;
    std::vector<double> cpuAfter(watched.size());
    // Taken while every player is still connected: a server frees a player's
    // memory only once it has seen the player go.
    std::vector<long> rssAfter(watched.size()), hwmAfter(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) {
        cpuAfter[i] = cpuSeconds(watched[i]);
        rssAfter[i] = statusKiB(watched[i], "VmRSS:");
        hwmAfter[i] = statusKiB(watched[i], "VmHWM:");
    }
    ::close(ep);

    if (window <= 0) window = 1e-9;
    uint64_t minB = UINT64_MAX, maxB = 0, sum = 0;
    int alive = 0, served = 0, atRate = 0;
    for (Player& p : players) {
        if (rate > 0 && double(p.windowBody) / window >= 0.95 * rate) ++atRate;
        minB = std::min(minB, p.windowBody);
        maxB = std::max(maxB, p.windowBody);
        sum += p.windowBody;
        alive += p.closed ? 0 : 1;
        served += (p.headDone && p.body > 0) ? 1 : 0;
        ::close(p.fd);
    }
    std::printf("%s players=%d served=%d open_at_end=%d window_s=%.2f bytes_per_s_per_player_avg=%.0f min=%.0f max=%.0f"
                " at95=%.4f\n",
                label.c_str(), count, served, alive, window, double(sum) / count / window, double(minB) / window,
                double(maxB) / window, rate > 0 ? double(atRate) / count : 0.0);
    if (!players.empty() && !players[0].headDone) std::printf("%s first_response=%.200s\n", label.c_str(), players[0].head.c_str());
    std::printf("%s client cpu_s=%.2f join_s=%.2f connect_retries=%d\n", label.c_str(), selfCpu, joinSeconds, connectRetries);
    for (size_t i = 0; i < watched.size(); ++i)
        std::printf("%s watch pid=%s cpu_s=%.2f vmhwm_kib=%ld vmrss_kib=%ld\n", label.c_str(), watched[i].c_str(),
                    cpuAfter[i] - cpuBefore[i], hwmAfter[i], rssAfter[i]);
    return served == count ? 0 : 3;
}

// ---- ttfb ---------------------------------------------------------------------

int runTtfb(const Options& o)
{
    const char* host = o.get("--host", "127.0.0.1");
    int port = int(o.num("--port"));
    int count = int(o.num("--count", "20"));
    int pauseMs = int(o.num("--pause-ms", "250"));
    std::string label = o.get("--label", "ttfb");
    if (count < 1 || count > 1000) fail("count 1..1000");
    std::string req = requestFor(o);

    std::vector<double> ms, headMs;
    std::vector<char> buf(65536);
    for (int i = 0; i < count; ++i) {
        // Taken before the connect, so the figures include the TCP handshake and the sending of
        // the request.
        auto t0 = Clock::now();
        int fd = connectTo(host, port, 5000);
        if (fd < 0) fail("join cannot connect");
        if (!writeAll(fd, req.data(), req.size())) fail("join cannot send");
        std::string head;
        bool got = false, closed = false;
        double headAt = -1;
        // Ten seconds in all for one join. The poll below waits at most one second at a time, so
        // this limit is checked even when the server stays silent.
        while (!got && !closed && secondsSince(t0) < 10) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            head.append(buf.data(), size_t(n));
            size_t end = head.find("\r\n\r\n");
            // Set only once, by the read that completes the headers; later reads find the same
            // blank line again.
            if (end != std::string::npos && headAt < 0) headAt = secondsSince(t0) * 1000.0;
            // Needs at least one byte beyond the blank line: with the marker at 120, the head ends
            // at 124 and 125 bytes are enough. If head and body come in one read, both times are
            // nearly equal.
            if (end != std::string::npos && head.size() > end + 4) got = true;
        }
        double took = secondsSince(t0) * 1000.0;
        ::close(fd);
        // A single join without a body byte ends the run with status 3, so a median is never taken
        // over fewer joins than asked for.
        if (!got) {
            std::printf("%s join=%d %s after %.1f ms without a stream byte; response=%.200s\n", label.c_str(), i + 1,
                        closed ? "closed by the server" : "timed out", took, head.c_str());
            return 3;
        }
        ms.push_back(took);
        headMs.push_back(headAt);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    // Takes its argument by value: sorting the copy leaves ms in join order for all_ms. An even
    // number of values averages the middle two, so 1, 2, 4, 9 give 3. The list must not be empty,
    // which the count check ensures.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    double lo = *std::min_element(ms.begin(), ms.end()), hi = *std::max_element(ms.begin(), ms.end());
    // The time to the end of the response head tells a late answer from a late first stream byte.
    std::printf("%s joins=%zu median_ms=%.3f min_ms=%.3f max_ms=%.3f head_median_ms=%.3f all_ms=", label.c_str(), ms.size(),
                median(ms), lo, hi, median(headMs));
    for (size_t i = 0; i < ms.size(); ++i) std::printf("%s%.2f", i ? "," : "", ms[i]);
    std::printf("\n");
    return 0;
}

// ---- source -------------------------------------------------------------------

std::string base64(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes form 24 bits, written as four groups of 6 from the top: "Man" becomes "TWFu".
    // The casts through uint8_t keep bytes above 127 from being sign-extended into their
    // neighbours.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    // One byte left gives two characters and two pads: "M" is 0x4D, whose bits split into 19 and
    // 16, giving "TQ==".
    if (i + 1 == in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left give three characters and one pad: "Ma" becomes "TWE=".
        uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Reads the server's answer up to its blank line (or the single line "OK").
bool readAnswer(int fd, std::string& answer, bool lineIsEnough)
{
    // Read one byte at a time so nothing beyond the answer is consumed; the "shout" style reads a
    // second answer from the same socket.
    char c;
    auto t0 = Clock::now();
    while (secondsSince(t0) < 10) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        if (::recv(fd, &c, 1, 0) != 1) return false;
        answer += c;
        // Bounds an answer that never ends. On failure the bytes so far stay in answer, and the
        // caller prints them.
        if (answer.size() > 4096) return false;
        if (lineIsEnough && c == '\n') return true;
        // A blank line made of bare newlines is accepted as well as the CRLF form below.
        if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) return true;
        if (answer.size() >= 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

int runSource(const Options& o)
{
    const char* host = o.get("--host", "127.0.0.1");
    int port = int(o.num("--port"));
    std::string style = o.get("--style", "ice");
    std::string password = o.get("--password");
    std::string mount = o.get("--mount", "/raw");
    std::string name = o.get("--name", "bench raw");
    std::string type = o.get("--content-type", "application/binary");
    std::string bitrate = o.get("--bitrate", "0");  // kbit/s declared; the bytes still go as fast as they can
    double seconds = double(o.num("--seconds"));
    if (seconds <= 0 || seconds > 600) fail("seconds 1..600");

    int fd = connectTo(host, port, 5000);
    if (fd < 0) fail("source cannot connect");
    std::string headers = "ice-name: " + name + "\r\ncontent-type: " + type + "\r\nice-bitrate: " + bitrate + "\r\n";
    std::string answer;
    bool ok = false;
    if (style == "ice") {  // ICE/1.0 line, password in a header, answered with the line "OK"
        std::string hello = "SOURCE " + mount + " ICE/1.0\r\nice-password: " + password + "\r\n" + headers + "\r\n";
        ok = writeAll(fd, hello.data(), hello.size()) && readAnswer(fd, answer, true);
    } else if (style == "http") {  // Icecast 2 SOURCE with Basic credentials
        // The user name in the credentials is always "source"; only the password comes from the
        // options.
        std::string hello = "SOURCE " + mount + " HTTP/1.0\r\nAuthorization: Basic " + base64("source:" + password) +
                            "\r\n" + headers + "\r\n";
        ok = writeAll(fd, hello.data(), hello.size()) && readAnswer(fd, answer, false);
    } else if (style == "shout") {  // password line, "OK2" block, headers, then the line "OK"
        std::string line = password + "\r\n";
        std::string rest = "icy-name:" + name + "\r\ncontent-type: " + type + "\r\n\r\n";
        // The chain stops at the first step that fails, so the headers are sent only after the
        // password was answered. Both answers collect in the same string. Mount and bitrate are
        // not sent in this style.
        ok = writeAll(fd, line.data(), line.size()) && readAnswer(fd, answer, false) &&
             writeAll(fd, rest.data(), rest.size()) && readAnswer(fd, answer, true);
    } else {
        fail("style is ice, http or shout");
    }
    if (!ok || (answer.find("OK") == std::string::npos)) {
        std::printf("source refused: %.200s\n", answer.c_str());
        return 3;
    }

    std::vector<char> chunk(65536);
    // The shifted term moves the pattern by one every 256 bytes, so the blocks differ: byte 0 is 0
    // and byte 256 is 1.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131u + (i >> 8));
    uint64_t sent = 0;
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds) {
        pollfd p{fd, POLLOUT, 0};
        // Wakes every 200 ms when the server does not read, so the duration is kept even on a
        // stalled connection.
        if (::poll(&p, 1, 200) <= 0) continue;
        // The socket is blocking, so without MSG_DONTWAIT a large send could wait past the end of
        // the run. After a partial send the next one starts at the head of the chunk again; only
        // the number of bytes matters.
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        sent += uint64_t(n);
    }
    double took = secondsSince(t0);
    ::close(fd);
    // Counts what the local socket accepted, which may be more than the server has read.
    std::printf("source sent_bytes=%llu seconds=%.2f bytes_per_s=%.0f\n", (unsigned long long)sent, took, double(sent) / took);
    return 0;
}

// ---- loopback -------------------------------------------------------------------

int runLoopback(const Options& o)
{
    double seconds = double(o.num("--seconds", "5"));
    size_t chunk = size_t(o.num("--chunk", "65536"));
    // A negative --chunk turns into a huge size_t and is refused by the upper bound.
    if (seconds <= 0 || seconds > 600 || chunk < 1 || chunk > (1u << 24)) fail("seconds 1..600, chunk 1..16M");

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = loopbackAddress("127.0.0.1");
    socklen_t len = sizeof sa;
    // The port is still 0 here, so the system picks a free one at bind, and getsockname reads it
    // back for the connect.
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        fail("cannot listen on loopback");
    // Connecting before accept works on one thread because the kernel completes the handshake
    // through the listen queue.
    int wfd = connectTo("127.0.0.1", ntohs(sa.sin_port), 5000);
    int rfd = ::accept(lfd, nullptr, nullptr);
    if (wfd < 0 || rfd < 0) fail("cannot connect on loopback");

    std::atomic<bool> stop{false};
    // The writer needs its own thread, since both ends use blocking calls and one thread would
    // stall as soon as the socket buffers were full.
    std::thread writer([&] {
        std::vector<char> buf(chunk, 'x');
        while (!stop.load(std::memory_order_relaxed))
            if (::send(wfd, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
        ::shutdown(wfd, SHUT_WR);
    });
    std::vector<char> buf(65536);
    uint64_t got = 0;
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds) {
        ssize_t n = ::recv(rfd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += uint64_t(n);
    }
    double took = secondsSince(t0);
    // The flag alone does not reach a writer blocked in send, so the reading end is shut down too
    // before the join. The descriptors are closed only after the join, so the thread never works
    // on a closed one.
    stop = true;
    ::shutdown(rfd, SHUT_RDWR);
    writer.join();
    ::close(wfd);
    ::close(rfd);
    ::close(lfd);
    std::printf("loopback one_connection bytes_per_s=%.0f seconds=%.2f write_chunk=%zu\n", double(got) / took, took, chunk);
    return 0;
}

// ---- cpu ----------------------------------------------------------------------

int runCpu(const Options& o)
{
    // Parsed as a fraction, unlike the seconds of the other commands, so "0.5" is accepted here.
    double seconds = std::strtod(o.get("--seconds"), nullptr);
    std::string label = o.get("--label", "cpu");
    std::vector<std::string> watched = o.all("--watch");
    if (seconds <= 0 || seconds > 600 || watched.empty()) fail("seconds 1..600 and at least one --watch");
    std::vector<double> before(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) before[i] = cpuSeconds(watched[i]);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The real length of the sleep is printed beside the CPU time, as a sleep may last longer than
    // asked.
    double took = secondsSince(t0);
    for (size_t i = 0; i < watched.size(); ++i)
        std::printf("%s watch pid=%s cpu_s=%.2f window_s=%.2f\n", label.c_str(), watched[i].c_str(),
                    cpuSeconds(watched[i]) - before[i], took);
    return 0;
}

// ---- freeport -------------------------------------------------------------------

bool portFree(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr = loopbackAddress("127.0.0.1");
    // Binding is the whole test. The socket is closed again at once, so a port found free is not
    // reserved for the caller.
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

int runFreePort()
{
    // Away from 7144 and the ephemeral range, starting at a random place so two
    // runs rarely collide.
    int base = 20000 + int(::getpid() % 20000);
    // Tries up to 1000 pairs, moving by 2 so the candidates do not overlap.
    for (int i = 0; i < 2000; i += 2) {
        // Wraps within the range: from base 39998, i = 4 gives 20000 + 20002 % 20000 = 20002. An
        // odd result is then raised by one, so the highest pair is 40000 and 40001.
        int port = 20000 + (base - 20000 + i) % 20000;
        if (port % 2) ++port;
        if (portFree(port) && portFree(port + 1)) {
            std::printf("%d\n", port);
            return 0;
        }
    }
    fail("no free port pair");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_stream_tools players|ttfb|source|loopback|cpu|freeport --option value ...\n");
        return 2;
    }
    Options o;
    // Options start after the command word, so argv[2] is the first one.
    for (int i = 2; i < argc; ++i) o.args.emplace_back(argv[i]);
    std::string cmd = argv[1];
    // Set before any output: each line then leaves at once even when standard output is a pipe or
    // a file, where it would otherwise be held back in a larger buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (cmd == "players") return runPlayers(o);
    if (cmd == "ttfb") return runTtfb(o);
    if (cmd == "source") return runSource(o);
    if (cmd == "loopback") return runLoopback(o);
    if (cmd == "freeport") return runFreePort();
    if (cmd == "cpu") return runCpu(o);
    std::fprintf(stderr, "bench_stream_tools: unknown command %s\n", cmd.c_str());
    return 2;
}
