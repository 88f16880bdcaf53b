#pragma once
// The relay thread of a channel received from another node (after
// startRelaying): it picks a host from the channel's hit list, connects or asks
// for a push, and reads the packet stream into the channel.

class Channel;
struct ThreadRecord;

class ChannelRelay {
public:
    // The thread body; the record's data is the channel.
    static int threadMain(ThreadRecord* record);
};
