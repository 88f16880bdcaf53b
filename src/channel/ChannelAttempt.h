#pragma once
// One attempt at a channel's input (an upstream node, a source): whatever the
// attempt opened is closed and freed when it ends, however it ends.

class Channel;

class ChannelAttempt {
public:
    explicit ChannelAttempt(Channel& channel) : ch(channel) {}
    ~ChannelAttempt();
    ChannelAttempt(const ChannelAttempt&) = delete;
    ChannelAttempt& operator=(const ChannelAttempt&) = delete;

private:
    Channel& ch;
};
