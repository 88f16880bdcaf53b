#include "servent/RequestGate.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "formats/HttpVocabulary.h"
#include "servent/RequestReply.h"
#include "servent/Servent.h"

namespace {

int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool containsNoCase(std::string_view text, std::string_view word)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto at = std::search(text.begin(), text.end(), word.begin(), word.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    return at != text.end();
}

// First lines after which the client sends header lines up to an empty one
// before it waits for an answer.
bool sendsHeaders(std::string_view firstLine)
{
    if (startsWith(firstLine, "GET ")) return containsNoCase(firstLine, "HTTP/1.");
    for (std::string_view kind : {"PUT ", "POST", "SOURCE", "VELMORAY CONNECT", "GNUTELLA CONNECT"})
        if (startsWith(firstLine, kind)) return true;
    return false;
}

}  // namespace

bool RequestGate::requestArrived(std::string_view bytes)
{
    size_t lineEnd = bytes.find('\n');
    if (lineEnd == std::string_view::npos) return false;
    std::string_view firstLine = bytes.substr(0, lineEnd);
    if (!sendsHeaders(firstLine)) return true;
    // A line that is empty, or holds only its CR, ends the headers.
    for (size_t at = lineEnd; at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        std::string_view next = bytes.substr(at + 1);
        if (startsWith(next, "\n") || startsWith(next, "\r\n")) return true;
    }
    return false;
}

RequestGate::RequestGate() : events(::epoll_create1(EPOLL_CLOEXEC)) {}

RequestGate::~RequestGate()
{
    clear();
    if (events >= 0) ::close(events);
}

bool RequestGate::wait(Socket& listener, int32_t ms, const Limits& limits)
{
    const int64_t now = steadyMilliseconds();
    int64_t soonest = now + ms;
    if (used > 0) {
        for (const Entry& e : entries) {
            if (!e.socket) continue;
            soonest = std::min(soonest, e.lastInputAt + limits.silenceMs);
            if (limits.deadlineMs > 0) soonest = std::min(soonest, e.acceptedAt + limits.deadlineMs);
        }
    }
    // The event set is itself readable when a waiting connection has news.
    pollfd watched[2] = {{listener.pollHandle(), POLLIN, 0}, {events, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(watched, 2, int(std::clamp<int64_t>(soonest - now, 0, ms)));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0 && (watched[1].revents & POLLIN)) takeEvents();
    return ready <= 0 || !(watched[0].revents & (POLLHUP | POLLERR | POLLNVAL));
}

void RequestGate::takeEvents()
{
    epoll_event happened[64];
    int n;
    do {
        n = ::epoll_wait(events, happened, 64, 0);
        for (int i = 0; i < n; ++i) {
            Entry& e = entries[size_t(happened[i].data.u32)];
            if (!e.socket) continue;
            if (happened[i].events & EPOLLIN) e.readable = true;
            if (happened[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) e.hungUp = true;
        }
    } while (n == 64);
}

void RequestGate::admit(std::unique_ptr<Socket> connection, const Outlets& out)
{
    if (!connection) return;
    if (connection->pollHandle() < 0 || events < 0) {
        out.ready(std::move(connection));
        return;
    }
    const int64_t now = steadyMilliseconds();
    if (used == capacity) {
        // The one that has waited longest goes: a client that completes its
        // request in time is hardly ever it.
        Entry* oldest = nullptr;
        for (Entry& e : entries)
            if (e.socket && (!oldest || e.acceptedAt < oldest->acceptedAt)) oldest = &e;
        HostText from(oldest->socket->host);
        logNetworkMessage("Unfinished request from %s dropped", from.text);
        release(*oldest)->close();
    }
    Entry* fresh = add(std::move(connection), now);
    if (!fresh) return;
    if (look(*fresh, now) != Look::waiting) out.ready(release(*fresh));
}

RequestGate::Entry* RequestGate::add(std::unique_ptr<Socket> connection, int64_t now)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.socket) continue;
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        watch.data.u32 = uint32_t(i);
        if (::epoll_ctl(events, EPOLL_CTL_ADD, connection->pollHandle(), &watch) < 0) {
            connection->close();
            return nullptr;
        }
        e.from.store(connection->host);
        e.socket = std::move(connection);
        e.acceptedAt = now;
        e.lastInputAt = now;
        e.seen = 0;
        e.readable = false;
        e.hungUp = false;
        ++used;
        return &e;
    }
    connection->close();
    return nullptr;
}

RequestGate::Look RequestGate::look(Entry& e, int64_t now)
{
    e.readable = false;
    const int32_t n = e.socket->peekArrived(peeked.data(), peekWindow);
    if (n < 0) return Look::hungUp;
    if (n > e.seen) {
        e.seen = n;
        e.lastInputAt = now;
    }
    if (n >= peekWindow || requestArrived(std::string_view(peeked.data(), size_t(n)))) return Look::arrived;
    return e.hungUp ? Look::hungUp : Look::waiting;
}

void RequestGate::sweep(const Limits& limits, const Outlets& out)
{
    if (used == 0) return;
    const int64_t now = steadyMilliseconds();
    for (Entry& e : entries) {
        if (!e.socket) continue;
        if ((e.readable || e.hungUp) && look(e, now) != Look::waiting) {
            out.ready(release(e));
        } else if (limits.deadlineMs > 0 && now - e.acceptedAt >= limits.deadlineMs) {
            // As the slot's reader answers a request cut by its deadline.
            std::unique_ptr<Socket> late = release(e);
            late->timeout = 0;  // a fresh connection takes the few bytes without waiting
            HTTPException refusal(httpStatusRequestTimeout, 408);
            writeRefusal(*late, refusal);
            HostText from(late->host);
            logErrorMessage("Incoming HTTP error: %s (client %s)", refusal.what(), from.text);
            late->close();
        } else if (now - e.lastInputAt >= limits.silenceMs) {
            // A silent client is dropped unanswered, as at the socket's own time-out.
            std::unique_ptr<Socket> silent = release(e);
            HostText from(silent->host);
            logErrorMessage("Incoming Connect error: %s (client %s)", "Timeout", from.text);
            silent->close();
        }
    }
}

std::unique_ptr<Socket> RequestGate::release(Entry& e)
{
    // The slot that takes it over waits on it in its own way.
    ::epoll_ctl(events, EPOLL_CTL_DEL, e.socket->pollHandle(), nullptr);
    e.from.store(HostAddr());
    --used;
    return std::move(e.socket);
}

void RequestGate::clear()
{
    for (Entry& e : entries)
        if (e.socket) release(e)->close();
}

int32_t RequestGate::countFrom(const HostAddr& host) const
{
    int32_t n = 0;
    for (const Entry& e : entries)
        if (e.from.sameAddress(host)) ++n;  // a free entry holds no address
    return n;
}
