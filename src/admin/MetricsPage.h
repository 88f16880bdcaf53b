#pragma once
// The node's figures in the Prometheus text format (GET /metrics): the
// statistics counters, connection counts, uptime and, per relayed channel,
// its listeners, relays, hosts, bitrate and status. Served behind the admin
// pages' login.

#include <string>

class NodeContext;
class Stream;

std::string buildMetrics(NodeContext& node);

// The response: the HTTP head ("text/plain; version=0.0.4"), then the figures.
void writeMetrics(NodeContext& node, Stream& out);
