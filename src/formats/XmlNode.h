#pragma once
// One element of a small XML tree. A node is built from tag text (the element
// name followed by name="value" attributes); values are kept exactly as written,
// so callers escape them before formatting and nothing translates entities.
//
// A node owns its first child and its next sibling, so deleting a node deletes
// everything below it and after it. Deletion, search and writing walk the tree
// without recursion, so neither a long sibling chain nor deep nesting can run
// the stack out.

#include <cstdint>
#include <memory>

#include "core/FixedString.h"

class Stream;

class XmlNode {
public:
    static constexpr int32_t tagTextSize = 8192;

    // Formats the tag text into 8192 bytes and parses it; throws StreamException
    // "Too many attributes" or "Bad tag value" on malformed text.
    explicit XmlNode(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The same from ready-made tag text (cut to 8191 characters), never used as a format.
    static std::unique_ptr<XmlNode> fromText(const char* tagText);

    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;
    ~XmlNode();

    // Appends node after the last child and returns it; nothing when node is null.
    XmlNode* addChild(std::unique_ptr<XmlNode> node);
    void setContent(const char* text);  // copies text; null removes the content

    const char* getName() const { return tag; }
    // Value of the first attribute whose name begins with name (any case), or null.
    const char* getAttr(const char* name) const;
    int32_t getAttrInt(const char* name) const;
    // This node or the first descendant, depth first, whose name equals name (any case).
    XmlNode* findElement(const char* name);
    const XmlNode* findElement(const char* name) const;

    int32_t attrCount() const { return count - 1; }
    const char* attrName(int32_t i) const { return tag + attrs[i + 1].name; }
    const char* attrValue(int32_t i) const { return tag + attrs[i + 1].value; }
    const char* content() const { return text.get(); }
    XmlNode* child() const { return firstChild.get(); }
    XmlNode* sibling() const { return nextSibling.get(); }
    XmlNode* parent() const { return parentNode; }

    // Writes this node and its following siblings; the output has no indentation.
    void write(Stream& out, int32_t depth = 0) const;

private:
    struct Attr {
        int32_t name;
        int32_t value;
    };
    struct FromText {};
    XmlNode(FromText, const char* tagText);
    void parseTag(const char* tagText);
    static void spliceFront(std::unique_ptr<XmlNode>& list, std::unique_ptr<XmlNode> chain);

    // The entries and, after them, the tag text they point into: one allocation
    // per node instead of two, as a document is mostly tags.
    std::unique_ptr<Attr[]> attrs;
    char* tag = nullptr;
    int32_t count = 0;
    std::unique_ptr<char[]> text;
    size_t textCapacity = 0;  // what text has room for, so replaced content reuses it
    std::unique_ptr<XmlNode> firstChild;
    std::unique_ptr<XmlNode> nextSibling;
    XmlNode* lastChild = nullptr;  // keeps appending cheap for long child lists
    XmlNode* parentNode = nullptr;
};

// A text made safe as an attribute value: every byte but letters, digits and
// Shift_JIS pairs becomes "&#xHH;", so quotes, "<" and "&" never reach the tag.
// Control bytes that XML does not allow in a document (any below 0x20 but tab,
// LF and CR) become spaces, so a name from the network cannot make the report
// unreadable to a strict parser.
FixedString xmlAttributeValue(const char* text);
