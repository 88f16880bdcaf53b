#pragma once
// The broadcast-in thread of a channel an encoder feeds (after
// startFromEncoder): it reads the encoder's connection into the channel until
// the encoder goes or the channel is stopped.

class Channel;
struct ThreadRecord;

class BroadcastIn {
public:
    // The thread body; the record's data is the channel.
    static int threadMain(ThreadRecord* record);
};
