#pragma once
// The find thread of a relayed channel that has no host yet (after
// newRelayChannel): it queries the network for the channel and, as soon as its
// hit list holds a host (it wakes when a hit is stored), hands the slot over
// to the relay thread. It gives up after findTurns seconds.

#include <cstdint>

class Channel;
struct ThreadRecord;

class ChannelFinder {
public:
    static constexpr int32_t findTurns = 300;        // seconds the find thread searches
    static constexpr int32_t queryEveryTurns = 60;   // a query goes out at 0, 60, 120 ... seconds

    // The thread body; the record's data is the channel.
    static int threadMain(ThreadRecord* record);
};
