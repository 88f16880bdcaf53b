#pragma once
// What a channel and its threads reach of their node, in place of the manager
// that holds the channels: the clock, threads and sockets, the hit table, the
// network, a view of the settings (the node's and the channel settings), the
// node's run-time state, the front end, and the bell that wakes waiting relays.
// The channel manager is one; a channel keeps a pointer to it as its context.

#include <atomic>

#include "core/WakeSignal.h"

class AppHost;
class ChannelNetwork;
class HitListTable;
class LocalFileStream;
class NodeSettings;
class NodeState;
class SystemServices;
struct ChannelSettings;

class ChannelContext {
public:
    ChannelContext(SystemServices& sys, NodeSettings& settings, NodeState& state, AppHost& host,
                   ChannelSettings& channelSettings, ChannelNetwork& noNetwork)
        : sys(sys), settings(settings), state(state), host(host), channelSettings(channelSettings), net(&noNetwork)
    {
    }
    ChannelContext(const ChannelContext&) = delete;
    ChannelContext& operator=(const ChannelContext&) = delete;

    virtual HitListTable& hitLists() = 0;
    ChannelNetwork& network() const { return *net.load(std::memory_order_relaxed); }
    // Tells the network about this node's channels now (a channel began reading).
    virtual void announceNow() = 0;
    // Whether a file a source would read is the node's own settings file.
    virtual bool isSettingsFile(const LocalFileStream& file) const = 0;

    SystemServices& sys;
    NodeSettings& settings;
    NodeState& state;
    AppHost& host;
    ChannelSettings& channelSettings;
    // Rung when a relay thread may have something to do: a hit stored, a
    // player or downstream node arriving, a channel stopped. Relay threads
    // that are idle or searching sleep on it, up to a second.
    WakeSignal relayWake;

protected:
    ~ChannelContext() = default;
    std::atomic<ChannelNetwork*> net;
};
