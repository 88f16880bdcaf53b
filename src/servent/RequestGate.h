#pragma once
// Where a listener keeps the connections it has accepted until their request
// has arrived. A waiting connection holds no slot and no thread: the
// listener's own thread watches them all and hands each to a slot only once
// its first line (and, for the kinds that send them, its headers) is in. So
// clients that send a byte now and then, or connect and say nothing, cannot
// take the slots that admin pages, players, encoders and peers need; they
// only ever fill this table, whose oldest entry makes room for a newcomer.
//
// Only the listener's thread changes the table; the count of connections
// from one address may be read from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/HostAddr.h"

class Socket;

class RequestGate {
public:
    // Connections one listener keeps waiting at once.
    static constexpr int32_t capacity = 256;
    // The most of a request looked at: a first line and the largest header
    // block a request may have. A request not complete by then is handed on,
    // and its slot refuses it.
    static constexpr int32_t peekWindow = 20 * 1024;

    // Whether these first bytes of a connection hold what its role reads
    // before it answers: the header block of an HTTP request, a source or a
    // peer handshake (up to its empty line), or the first line of anything else
    // (a password line, "GIV", a line of no known kind).
    static bool requestArrived(std::string_view bytes);

    struct Limits {
        int32_t silenceMs = 0;   // dropped unanswered after this long without a byte
        int32_t deadlineMs = 0;  // answered 408 when not complete this long after accept; 0: none
    };

    // What the gate does with the connections it lets go.
    struct Outlets {
        // A request has arrived, or the client has hung up (its reads then
        // end at once): it goes to a slot.
        std::function<void(std::unique_ptr<Socket>)> ready;
    };

    RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;
    ~RequestGate();

    // Sleeps until the listener has a connection to accept, a waiting one
    // sends or ends, or the earliest limit of a waiting one comes; at most ms.
    // False when the listener itself has failed or been shut.
    bool wait(Socket& listener, int32_t ms, const Limits& limits);
    // Takes a connection just accepted. One whose request is in already (the
    // usual case) goes straight out; one that cannot be watched too. When the
    // table is full, the connection that has waited longest is dropped.
    void admit(std::unique_ptr<Socket> connection, const Outlets& out);
    // Lets go of every waiting connection whose request has arrived, and drops
    // those past their limits.
    void sweep(const Limits& limits, const Outlets& out);
    // Drops every waiting connection (the listener is stopping).
    void clear();

    // Waiting connections from that address; any thread.
    int32_t countFrom(const HostAddr& host) const;
    int32_t waiting() const { return used; }

private:
    struct Entry {
        std::unique_ptr<Socket> socket;  // null: a free entry
        int64_t acceptedAt = 0;  // steady milliseconds
        int64_t lastInputAt = 0;
        int32_t seen = 0;        // bytes that had arrived at the last look
        bool readable = false;   // something arrived since the last look
        bool hungUp = false;     // the client has closed its side, or failed
        SharedHostAddr from;  // the client, for countFrom
    };

    enum class Look { waiting, arrived, hungUp };
    Look look(Entry& e, int64_t now);
    std::unique_ptr<Socket> release(Entry& e);
    Entry* add(std::unique_ptr<Socket> connection, int64_t now);
    void takeEvents();

    std::array<Entry, capacity> entries;
    int32_t used = 0;
    // Waiting connections are watched edge-triggered: the bytes they have sent
    // stay unread (they belong to the slot that serves the request), so only
    // the arrival of more may wake the listener.
    int events = -1;
    std::array<char, peekWindow> peeked{};
};
