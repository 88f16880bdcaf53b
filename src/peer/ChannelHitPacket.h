#pragma once
// A hit packet for some of this node's channels: an announcement, or the
// answer to a query. The XML of each channel is made from a copy of its
// description taken under the channel's lock.

#include <cstdint>

struct HitAnnouncement;
class Channel;
class NodeContext;
struct NetPacket;

// False when the hit would not fit in a packet (it must not be sent).
bool makeChannelHit(NodeContext& node, NetPacket& hit, Channel* const* channels, int32_t count,
                    const NetPacket* query, const HitAnnouncement& own);
