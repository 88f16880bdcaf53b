#pragma once
// Starting outgoing peer connections: which cached host to try next, opening a
// connection to one host, and the connections that a request URL names.

#include <cstdint>

#include "core/HostAddr.h"
#include "core/UniqueId.h"
#include "settings/HostCache.h"

class NodeContext;

// The newest cached peer of that network that is worth a try (not one already
// connected out or being asked for hosts), or an all-zero
// entry. Resolves this machine's own name to tell LAN from Internet.
HostCacheEntry pickPeerToConnect(NodeContext& node, const UniqueId& networkID);
// The same choice for a machine whose own address is ownIp.
HostCacheEntry choosePeer(NodeContext& node, uint32_t ownIp, const UniqueId& networkID);

// False when the host has no address, already has a slot on that network, no
// slot is free or the connection cannot be started (the filters refuse the
// host); otherwise the outgoing slot is running and the result is true.
bool openPeerConnection(NodeContext& node, const HostAddr& host, const UniqueId& networkID, bool priority);

// Connects to the hosts named by the "ip" (the node's network) and "pip" (the
// requested channel's private network) arguments of url. url is cut at its "?",
// so the caller keeps the part before it. Only a trusted asker (the desktop
// user, a client the filters make private, a request with the admin
// password) names hosts; the others' are ignored. The hosts must be written as
// addresses (names are never resolved), at most maxUrlPeers per URL are
// taken, and the node's urlPeers budget bounds them in time.
inline constexpr int32_t maxUrlPeers = 4;
void connectFromUrlArgs(NodeContext& node, char* url, const UniqueId& privateNetworkID, bool trusted);
