#pragma once
// Asking the network for a channel: the servent manager's channel query, used by
// the idle thread's automatic queries and by the channel search and relay code.

#include <cstdint>

class ChannelInfo;

// Opens a priority connection to a cached peer of the channel's own network
// when the description has an identifier, then sends a query for the channel
// to every connected peer. Gives the number of servents the query went to.
int32_t sendChannelQuery(const ChannelInfo& info);
