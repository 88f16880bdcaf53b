#pragma once
// The XML status report's content as a UTF-8 JSON document, for tools that
// read JSON. Each element becomes an object of its attributes (numbers stay
// numbers); a single child element is a member named after it, and children
// that repeat (channel, host) are an array under their element name.

#include <string>

class NodeContext;
class Stream;

std::string buildJsonStatus(NodeContext& node);

// The response: the HTTP head ("application/json; charset=utf-8"), then the document.
void writeJsonStatus(NodeContext& node, Stream& out);
