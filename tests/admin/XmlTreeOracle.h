#pragma once
// The node's XML status built as a document tree from the live tables, the
// way the report was first made: the reference the streamed report
// (admin/XmlStatus.h) is compared with. Only the tests build it.

#include <memory>

class NodeContext;
class XmlNode;

// The "velmoray" element with everything below it, read from the live tables.
// An element that cannot be made is left out; its siblings still come.
std::unique_ptr<XmlNode> buildXmlStatus(NodeContext& node);
