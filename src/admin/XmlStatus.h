#pragma once
// The node's status as an XML document for monitoring tools: uptime,
// bandwidth, connection counts, the channels it carries, the channels other
// hosts announce with their hosts, and the host cache.

class NodeContext;
class Stream;

// The response: the HTTP head ("text/xml"), then the document.
void writeXmlStatus(NodeContext& node, Stream& out);
