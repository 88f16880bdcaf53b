#include "formats/XmlDocument.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "core/Exceptions.h"
#include "core/Stream.h"

namespace {

// One byte from the stream; false once it is at its end.
bool nextByte(Stream& in, char& c)
{
    if (in.eof()) return false;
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

    char c;
    while (nextByte(in, c)) {
        if (c != '<') {
            if (content.size() >= size_t(maxContent)) throw StreamException("Content too big");
            content.push_back(c);
            continue;
        }
        takeContent(content, current);

        tag.clear();
        bool closed = false;
        while (nextByte(in, c)) {
            if (c == '>') {
                closed = true;
                break;
            }
            if (tag.size() >= size_t(maxTag)) throw StreamException("Tag too long");
            tag.push_back(c);
        }
        if (!closed) break;  // the stream ended inside a tag: nothing more to build
        takeTag(tag, current);
    }
}

void XmlDocument::readText(const char* text, size_t length)
{
    // As read does, with the same limits, a stretch at a time.
    std::string content, tag;
    XmlNode* current = nullptr;
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        const char* open = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
        const char* stop = open ? open : end;
        if (content.size() + size_t(stop - p) > size_t(maxContent)) throw StreamException("Content too big");
        content.append(p, stop);
        if (!open) break;
        takeContent(content, current);

        p = open + 1;
        const char* close = static_cast<const char*>(std::memchr(p, '>', size_t(end - p)));
        if ((close ? close : end) - p > maxTag) throw StreamException("Tag too long");
        if (!close) break;  // the text ended inside a tag: nothing more to build
        tag.assign(p, close);
        p = close + 1;
        takeTag(tag, current);
    }
}

void XmlDocument::takeContent(std::string& content, XmlNode* current)
{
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
        current = current->parent();
        return;
    }
    if (!tag[0]) return;

    bool empty = tag.back() == '/';
    if (empty) tag.back() = 0;
    std::unique_ptr<XmlNode> node = XmlNode::fromText(tag.c_str());
    XmlNode* added = current ? current->addChild(std::move(node)) : setRoot(std::move(node));
    if (!empty) current = added;
}

void XmlDocument::writeWith(Stream& out, const char* declaration) const
{
    if (!rootNode) throw StreamException("No XML root");
    out.writeLine("%s", declaration);
    rootNode->write(out, 1);
}

void XmlDocument::write(Stream& out) const { writeWith(out, "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>"); }

void XmlDocument::writePlainHeader(Stream& out) const { writeWith(out, "<?xml ?>"); }
