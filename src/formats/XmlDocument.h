#pragma once
// An XML tree with a tolerant reader and a writer. The reader takes one byte at a
// time from any Stream, or a text already in memory, and throws StreamException
// on malformed input; whatever was built before the error stays attached to the
// document.

#include <cstddef>
#include <memory>
#include <string>

#include "formats/XmlNode.h"

class Stream;

class XmlDocument {
public:
    static constexpr int32_t maxContent = 102400;
    static constexpr int32_t maxTag = 102400;

    XmlNode* setRoot(std::unique_ptr<XmlNode> node);  // discards any earlier root
    XmlNode* root() const { return rootNode.get(); }
    XmlNode* findElement(const char* name) const;

    void read(Stream& in);
    // The same for a document already in memory (a packet's text): no call per byte.
    void readText(const char* text, size_t length);
    // Writes the declaration line (with the stream's line end) and the tree; throws without a root.
    void write(Stream& out) const;
    // The same with the bare declaration carried in peer packets.
    void writePlainHeader(Stream& out) const;

private:
    // What both readers do at the end of a text and with a whole tag.
    static void takeContent(std::string& content, XmlNode* current);
    void takeTag(std::string& tag, XmlNode*& current);
    void writeWith(Stream& out, const char* declaration) const;

    std::unique_ptr<XmlNode> rootNode;
};
