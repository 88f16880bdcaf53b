/*
 * Builds a tree of XmlNode from markup and writes such a tree back behind a declaration line. Both
 * readers go through feed, which is either inside a tag or outside one, collects characters up to
 * the next bracket and hands them to takeTag or takeContent. The unfinished text, the open element
 * and that state belong to one reading call, while the root stays until another replaces it.
 */
#include "formats/XmlDocument.h"

#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "core/Exceptions.h"
#include "core/Stream.h"

namespace {

// One byte from the stream; false once it is at its end.
bool nextByte(Stream& in, char& c)
{
    if (in.eof()) return false;
    // Cleared first so that c has a value even when the read stores nothing.
    c = 0;
    return in.read(&c, 1) == 1 || !in.eof();
}

}  // namespace

XmlNode* XmlDocument::setRoot(std::unique_ptr<XmlNode> node)
{
    rootNode = std::move(node);
    return rootNode.get();
}

XmlNode* XmlDocument::findElement(const char* name) const
{
    return rootNode ? rootNode->findElement(name) : nullptr;
}

void XmlDocument::read(Stream& in)
{
    // Both grow to what the document holds, up to their limits: most documents
    // are a few hundred bytes.
    std::string content, tag;
    XmlNode* current = nullptr;
    bool inTag = false;
    for (;;) {
        // What the stream already holds in memory goes in a stretch at a time.
        std::string_view held = in.heldBytes();
        if (!held.empty()) {
            feed(held, content, tag, current, inTag);
            // Taken only after feed has finished, because held is a view of the stream's memory
            // and not a copy.
            in.takeHeld(int32_t(held.size()));
            continue;
        }
        char c;
        if (!nextByte(in, c)) break;
        feed(std::string_view(&c, 1), content, tag, current, inTag);
    }
    // Ending inside a tag leaves nothing more to build, as does trailing text.
}

void XmlDocument::readText(const char* text, size_t length)
{
    std::string content, tag;
    XmlNode* current = nullptr;
    bool inTag = false;
    feed(std::string_view(text, length), content, tag, current, inTag);
}

void XmlDocument::feed(std::string_view piece, std::string& content, std::string& tag, XmlNode*& current,
                       bool& inTag)
{
    while (!piece.empty()) {
        if (!inTag) {
            size_t open = piece.find('<');
            size_t stretch = open == piece.npos ? piece.size() : open;
            // Tested before the append, so the limit covers the whole text however many pieces it
            // comes in.
            if (content.size() + stretch > size_t(maxContent)) throw StreamException("Content too big");
            content.append(piece.data(), stretch);
            if (open == piece.npos) return;
            // The text goes to the element open before this tag, so it must be stored before
            // takeTag can move current.
            takeContent(content, current);
            tag.clear();
            inTag = true;
            piece.remove_prefix(open + 1);
        } else {
            size_t close = piece.find('>');
            size_t stretch = close == piece.npos ? piece.size() : close;
            if (tag.size() + stretch > size_t(maxTag)) throw StreamException("Tag too long");
            tag.append(piece.data(), stretch);
            if (close == piece.npos) return;
            inTag = false;
            piece.remove_prefix(close + 1);
            takeTag(tag, current);
        }
    }
}

void XmlDocument::takeContent(std::string& content, XmlNode* current)
{
    // setContent replaces: in "<a>x<b/>y</a>" the element first gets "x" and then "y".
    if (!content.empty() && current) current->setContent(content.c_str());
    content.clear();
}

void XmlDocument::takeTag(std::string& tag, XmlNode*& current)
{
    if (tag[0] == '!') return;
    if (tag[0] == '?') {
        if (strncasecmp(tag.c_str() + 1, "xml ", 4) != 0) throw StreamException("Not XML document");
        return;
    }
    if (tag[0] == '/') {
        if (!current) throw StreamException("Unexpected end tag");
        // The end tag's name is not compared; it closes the innermost open element. Closing the
        // root makes current null.
        current = current->parent();
        return;
    }
    if (!tag[0]) return;

    bool empty = tag.back() == '/';
    // fromText stops at this NUL, so "item /" is parsed as "item " and does not become the open
    // element.
    if (empty) tag.back() = 0;
    std::unique_ptr<XmlNode> node = XmlNode::fromText(tag.c_str());
    // With no element open the node becomes the root, so a second top-level element discards the
    // first.
    XmlNode* added = current ? current->addChild(std::move(node)) : setRoot(std::move(node));
    if (!empty) current = added;
}

void XmlDocument::writeWith(Stream& out, const char* declaration) const
{
    // Tested before the declaration goes out, so nothing is written for a document without a root.
    if (!rootNode) throw StreamException("No XML root");
    out.writeLine("%s", declaration);
    rootNode->write(out, 1);
}

void XmlDocument::write(Stream& out) const { writeWith(out, "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>"); }

void XmlDocument::writePlainHeader(Stream& out) const { writeWith(out, "<?xml ?>"); }
