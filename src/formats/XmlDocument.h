#pragma once
// An XML tree with a tolerant reader and a writer. The reader takes a Stream (what
// it holds in memory a stretch at a time, the rest a byte at a time) or a text
// already in memory, and throws StreamException on malformed input; whatever was
// built before the error stays attached to the document.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
    // Reads a piece of the document into the tree; a tag or a text may go on in the next piece.
    void feed(std::string_view piece, std::string& content, std::string& tag, XmlNode*& current, bool& inTag);
    void writeWith(Stream& out, const char* declaration) const;

    std::unique_ptr<XmlNode> rootNode;
};
