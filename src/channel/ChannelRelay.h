#pragma once
// The relay thread of a channel received from another node (after
// startRelaying): it waits until somebody wants the channel, picks a host from
// the channel's hit list, connects to it or asks it for a push, requests the
// packetised stream and reads it into the channel. A failed host is dropped
// from the hit list and the next turn picks another; the thread runs until the
// channel is stopped.

#include <cstdint>

#include "channel/ChannelHit.h"

class Channel;
class ChannelContext;
class Socket;
struct ThreadRecord;

class ChannelRelay {
public:
    static constexpr int32_t readTimeout = 10000;       // ms, the upstream connection
    static constexpr int32_t pushRequestPause = 500;    // ms before the first push goes out
    static constexpr int32_t pushPollInterval = 1000;   // ms between looks for the GIV connection
    // A search that found nothing asks again this often: a partition that
    // heals, or hosts that come back, are found within this time.
    static constexpr uint32_t searchRepeatSeconds = 15;
    static constexpr int32_t restDelay = 1000;          // ms at most between looks while idle or searching
    // Packets of an earlier upstream older than this are not given to joiners.
    static constexpr uint32_t staleAfterSeconds = 10;

    explicit ChannelRelay(Channel& channel);

    // The thread body; the record's data is the channel.
    static int threadMain(ThreadRecord* record);

    // The turns of the thread, until the channel is stopped.
    void run();

private:
    // Waits while nobody wants the channel; false when the thread was stopped.
    bool waitWhileIdle();
    // Picks the upstream host into upstreamHit, searching the network while
    // there is none; false when the thread was stopped.
    bool chooseUpstream();
    ChannelHit pickHit();
    // One attempt at the chosen host: connect, request, receive. Errors fail
    // the attempt, which drops the host.
    void relayFromUpstream();
    bool needsPush(const ChannelHit& hit) const;
    // Leaves the connection in the channel's sock; false when the thread was
    // stopped while waiting for it, or a host that needs no push became known.
    bool connectByPush(const ChannelHit& hit);
    void connectDirect(const ChannelHit& hit);
    void requestStream(Socket& sock);

    bool active() const;

    // Notes when a stream from an upstream ended, however it ended.
    struct ReceiveEnd {
        explicit ReceiveEnd(ChannelRelay& r) : relay(r) {}
        ~ReceiveEnd();
        ReceiveEnd(const ReceiveEnd&) = delete;
        ReceiveEnd& operator=(const ReceiveEnd&) = delete;
        ChannelRelay& relay;
    };
    bool receivedBefore = false;
    uint32_t receivedUntil = 0;  // when the last stream from an upstream ended

    Channel& ch;
    ChannelContext& cm;
};
