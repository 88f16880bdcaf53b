#pragma once
// One connection slot of the node: a listener, an incoming connection, an
// outgoing peer or bootstrap connection, or a stream to a player or relay.
// A slot in use has one role, one status, at most one socket and exactly one
// thread of its own; that thread does all the blocking input and output and
// frees the slot when it ends. What the connection does (an admin request, a
// stream, an encoder, a peer) lives with its role; the node's request routing
// hands the connection to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/HostAddr.h"
#include "core/ThreadRecord.h"
#include "core/UniqueId.h"
#include "core/Socket.h"
#include "formats/RequestNotes.h"

class NodeContext;
class RequestGate;

class Servent {
public:
    enum Type : int32_t {
        typeNone = 0,
        typeAllocated = 1,
        typeOut = 2,
        typeIn = 3,
        typeServer = 4,
        typeCheck = 5,  // display name only
        typeStream = 6,
        typeLookup = 7,
    };

    enum Status : int32_t {
        statusNone = 0,
        statusConnecting = 1,
        statusProtocol = 2,
        statusHandshake = 3,
        statusConnected = 4,
        statusClosing = 5,
        statusListening = 6,
        statusTimeout = 7,
        statusRefused = 8,
        statusVerified = 9,  // display name only
        statusError = 10,
        statusWait = 11,
    };

    static constexpr int32_t connectTimeout = 10000;  // ms, every servent socket
    static constexpr int32_t agentCapacity = 256;
    static constexpr int32_t waitSliceMs = 1000;  // a listener's longest sleep between looks at its flag

    static const char* typeName(int32_t type);      // "NONE" ... "LOOKUP"
    static const char* statusName(int32_t status);  // "NONE" ... "WAIT"

    Servent();
    ~Servent();
    Servent(const Servent&) = delete;
    Servent& operator=(const Servent&) = delete;

    // The node this slot belongs to; its table sets it once (tests of a lone
    // slot set their own).
    NodeContext& node() const { return *context; }
    void attach(NodeContext& node);

    // Slot set-up and tear-down. endThread is the last step of every thread
    // routine, made by its ThreadGuard, which holds thread.lock until then.
    void reset(bool closeFirst);
    void close();
    // Asks the slot's thread from another thread to end: clears the active
    // flag and wakes the thread if it sleeps waiting for input, so it notices
    // now rather than at its next keep-alive.
    void stop();
    // Stops the slot from another thread: clears the active flag and interrupts
    // the socket (the slot's thread closes and frees it), which wakes a thread
    // blocked in accept, read or write.
    void abort();
    void endThread();
    void ensureSlotFree();
    void createSocket();
    void setStatus(int32_t s);

    // Queries; safe from any thread.
    HostAddr remoteHost() const;
    bool isPrivateHost() const;
    bool permits(uint32_t bits) const;

    // Starting a role. Each returns once the slot's thread is running; a failed
    // start leaves the slot free again.
    // reportFailure false leaves a failed bind unlogged (the server thread
    // limits how often a port that stays taken is reported).
    bool startListener(const HostAddr& host, bool reportFailure = true);
    void acceptIncoming(std::unique_ptr<Socket> socket, uint32_t allowMask);
    bool startOutgoing(const HostAddr& host, int32_t outType);
    void startPushReply(const HostAddr& host, int32_t channelIndex, const UniqueId& pushID);

    // Thread routines; data of the record is the servent.
    static int listenerLoop(ThreadRecord* record);
    static int runIncoming(ThreadRecord* record);
    static int runOutgoing(ThreadRecord* record);
    static int runPushReply(ThreadRecord* record);

    // The connection, owned by the slot's thread. Other threads only reach it
    // through abort and socketOutputRate.
    Socket* socket() const { return sock.get(); }
    // Installs a socket as the slot's connection and records its remote end.
    void setSocket(std::unique_ptr<Socket> socket);
    // Hands the connection to whoever takes it over; the slot's reset then
    // leaves it open.
    std::unique_ptr<Socket> releaseSocket();
    // Outgoing bytes per second of the connection, 0 without one.
    uint32_t socketOutputRate() const;
    // A listener's connections that wait for their request to arrive, from
    // that address; any thread.
    int32_t waitingFrom(const HostAddr& host) const;
    // The network this connection belongs to. Set under the servent-table
    // lock, because searches by host compare it from other threads.
    void setNetworkID(const UniqueId& id);

    // What the pages show of the connection beyond its type and status, read
    // as one copy: who is connected, on which network, the channel a stream
    // sends (the relay check reads it too) and the stream's next packet number.
    // The slot's thread sets agent and channelId through the setters, which
    // take the servent-table lock the copy is made under; the position moves
    // with every packet, so it is an atomic that the copy reads.
    struct Labels {
        char agent[agentCapacity] = {};
        UniqueId networkID;
        UniqueId channelId;
        int32_t sendPos = 0;
    };
    Labels labels() const;
    void setAgent(const char* text);
    void setChannelId(const UniqueId& id);
    void setSendPos(uint32_t pos) { sendPos.store(int32_t(pos), std::memory_order_relaxed); }

    // A push reply's claim on its slot. The host it connects to, the channel
    // it sends and the peer connection whose packet asked for it (address and
    // port packed; 0 on every slot that is no push reply) are set when the
    // slot is claimed, under the servent-table lock, where later claims compare
    // them (ServentTable::claimPushSlot). The push's id, which the reply's
    // "GIV" line names, is set before its thread starts.
    struct PushClaim {
        std::atomic<uint32_t> targetIp{0};
        std::atomic<int32_t> channelIndex{-1};
        std::atomic<uint64_t> askedVia{0};
        UniqueId id;
        void clear();
    };

    // Fields. Those that other threads read (counts, searches, the admin
    // pages) are atomics; the rest belong to the slot's own thread, or to the
    // manager before the thread starts.
    std::atomic<int32_t> type{typeNone};
    std::atomic<int32_t> status{statusNone};
    std::atomic<uint32_t> statusSince{0};
    char agent[agentCapacity] = {};  // other threads: labels()
    UniqueId networkID;  // all zero: the public network
    UniqueId channelId;  // other threads: labels()
    bool keepType = false;
    ThreadRecord thread;
    std::atomic<uint32_t> allow{255};
    PushClaim push;
    // The incoming request this slot's thread serves, for the access log and
    // the error lines, and when it came; the slot's own thread alone touches them.
    RequestNotes request;
    std::chrono::steady_clock::time_point requestStarted;

private:
    friend class ServentTable;

    void setRemote(const HostAddr& host);
    void clearFields();
    // The access log's line for the request just served, when it was HTTP.
    void recordAccess(std::chrono::milliseconds took);
    // Runs change under the table lock (a lone slot has none).
    template <typename Change>
    void underTableLock(Change&& change) const
    {
        if (!tableLock) {
            change();
            return;
        }
        std::lock_guard<std::mutex> guard(*tableLock);
        change();
    }
    // The identifier of the channel in slot channelIndex, for a push reply.
    bool findPushChannel(int32_t channelIndex, UniqueId& channelID);

    // The lock of the table this slot lives in; null for a slot of its own (tests).
    std::mutex* tableLock = nullptr;
    // A stream's next packet number, for labels().
    std::atomic<int32_t> sendPos{0};
    NodeContext* context = nullptr;

    std::unique_ptr<Socket> sock;
    // A listener's waiting connections: made when the slot first listens and
    // kept for the slot's life, so other threads may count them at any time.
    std::unique_ptr<RequestGate> gateOwner;
    std::atomic<RequestGate*> gate{nullptr};
    // Guards only the sock pointer against being freed while abort or a rate
    // reader on another thread uses it; never held while anything else is locked.
    mutable std::mutex sockLock;
    // The connection's remote end, kept beside the socket so that searches by
    // host never touch a socket that its own thread may free at any moment.
    SharedHostAddr remote;
};

// The address as "%d.%d.%d.%d:%d", for log lines.
struct HostText {
    explicit HostText(const HostAddr& host) { host.toText(text, sizeof text); }
    char text[HostAddr::textCapacity];
};

// " (client 192.0.2.1:40312, GET /stream/ID.mp3)": whom and what an error line
// about an incoming request is about (without the request once none was read).
struct RequestOrigin {
    RequestOrigin() = default;
    explicit RequestOrigin(const Servent& servent);
    char text[192] = {};
};
