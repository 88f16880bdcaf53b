#include "formats/XmlDocument.h"

#include <cstring>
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
    auto content = std::make_unique_for_overwrite<char[]>(maxContent + 1);
    auto tag = std::make_unique_for_overwrite<char[]>(maxTag + 1);
    int32_t contentLength = 0;
    XmlNode* current = nullptr;

    char c;
    while (nextByte(in, c)) {
        if (c != '<') {
            if (contentLength >= maxContent) throw StreamException("Content too big");
            content[contentLength++] = c;
            continue;
        }

        if (contentLength && current) {
            content[contentLength] = 0;
            current->setContent(content.get());
        }
        contentLength = 0;

        int32_t tagLength = 0;
        bool closed = false;
        while (nextByte(in, c)) {
            if (c == '>') {
                closed = true;
                break;
            }
            if (tagLength >= maxTag) throw StreamException("Tag too long");
            tag[tagLength++] = c;
        }
        if (!closed) break;  // the stream ended inside a tag: nothing more to build
        tag[tagLength] = 0;

        if (tag[0] == '!') continue;
        if (tag[0] == '?') {
            if (strncasecmp(tag.get() + 1, "xml ", 4) != 0) throw StreamException("Not XML document");
            continue;
        }
        if (tag[0] == '/') {
            if (!current) throw StreamException("Unexpected end tag");
            current = current->parent();
            continue;
        }
        if (!tag[0]) continue;

        bool empty = tag[tagLength - 1] == '/';
        if (empty) tag[tagLength - 1] = 0;
        std::unique_ptr<XmlNode> node = XmlNode::fromText(tag.get());
        XmlNode* added = current ? current->addChild(std::move(node)) : setRoot(std::move(node));
        if (!empty) current = added;
    }
}

void XmlDocument::writeWith(Stream& out, const char* declaration) const
{
    if (!rootNode) throw StreamException("No XML root");
    out.writeLine("%s", declaration);
    rootNode->write(out, 1);
}

void XmlDocument::write(Stream& out) const { writeWith(out, "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>"); }

void XmlDocument::writePlainHeader(Stream& out) const { writeWith(out, "<?xml ?>"); }
