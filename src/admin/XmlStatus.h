#pragma once
// The node's status as an XML document for monitoring tools: uptime,
// bandwidth, connection counts, the channels it carries, the channels other
// hosts announce with their hosts, and the host cache.

#include <memory>

class NodeContext;
class Stream;
class XmlNode;

// The "velmoray" element with everything below it, read from the live tables.
// An element that cannot be made is left out; its siblings still come.
std::unique_ptr<XmlNode> buildXmlStatus(NodeContext& node);

// The response: the HTTP head ("text/xml"), then the document.
void writeXmlStatus(NodeContext& node, Stream& out);
