/*
 * Holds one element with its attributes, text and children, and parses, searches, writes and frees
 * whole trees of them. A node owns its first child and its next sibling, while the links to the
 * parent and the last child are plain pointers. Searching, writing and freeing follow these links
 * in loops, so a deeply nested document does not use up the call stack. A tag's text is copied
 * once and cut up in place, and attributes are kept as offsets into that copy.
 */
#include "formats/XmlNode.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/Exceptions.h"
#include "core/Stream.h"
#include "formats/QueryArgs.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gathers the many small pieces of a written tree and hands them to the stream
// in large writes: a node's opening alone is five pieces per attribute.
class PieceWriter {
public:
    explicit PieceWriter(Stream& stream) : out(stream) {}

    void add(const char* text)
    {
        size_t n = std::strlen(text);
        // used never exceeds the buffer size, so the subtraction cannot wrap. With 4000 bytes
        // held, a piece of 100 does not fit in the remaining 96 and the buffer is emptied first; a
        // piece above 4096 then goes straight to the stream, still in order.
        if (n > held.size() - used) {
            flush();
            if (n > held.size()) {
                out.write(text, int32_t(n));
                return;
            }
        }
        std::memcpy(held.data() + used, text, n);
        used += n;
    }
    // Must be called after the last piece, as there is no destructor that would write what is
    // still held.
    void flush()
    {
        if (used > 0) out.write(held.data(), int32_t(used));
        used = 0;
    }

private:
    Stream& out;
    std::array<char, 4096> held;
    size_t used = 0;
};

// Leaves the tag open, because only the caller knows whether ">" or "/>" follows. Names and values
// go out without escaping; xmlAttributeValue is there to prepare a value beforehand.
void writeOpening(PieceWriter& out, const XmlNode& node)
{
    out.add("<");
    out.add(node.getName());
    for (int32_t i = 0; i < node.attrCount(); ++i) {
        out.add(" ");
        out.add(node.attrName(i));
        out.add("=\"");
        out.add(node.attrValue(i));
        out.add("\"");
    }
}

void writeClosing(PieceWriter& out, const XmlNode& node)
{
    out.add("</");
    out.add(node.getName());
    out.add(">\n");
}

}  // namespace

// Puts chain (linked through its siblings) in front of list.
void XmlNode::spliceFront(std::unique_ptr<XmlNode>& list, std::unique_ptr<XmlNode> chain)
{
    if (!chain) return;
    XmlNode* tail = chain.get();
    while (tail->nextSibling) tail = tail->nextSibling.get();
    // The tail must take over the old list before list is given the chain, or the old nodes would
    // be freed.
    tail->nextSibling = std::move(list);
    list = std::move(chain);
}

XmlNode::XmlNode(const char* fmt, ...)
{
    char buffer[tagTextSize];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to tagTextSize - 1 characters before it is parsed.
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    parseTag(buffer);
}

// The text is not a format here, so a "%" in a document stays an ordinary character.
XmlNode::XmlNode(FromText, const char* tagText) { parseTag(tagText); }

std::unique_ptr<XmlNode> XmlNode::fromText(const char* tagText)
{
    return std::unique_ptr<XmlNode>(new XmlNode(FromText{}, tagText ? tagText : ""));
}

XmlNode::~XmlNode()
{
    // Unlink every descendant and follower into one worklist and free them one by
    // one, each with nothing left below it, so the destructor never nests.
    std::unique_ptr<XmlNode> work = std::move(nextSibling);
    spliceFront(work, std::move(firstChild));
    while (work) {
        std::unique_ptr<XmlNode> node = std::move(work);
        // Both links are emptied before node goes out of scope, so its own destructor finds
        // nothing to do.
        work = std::move(node->nextSibling);
        spliceFront(work, std::move(node->firstChild));
    }
}

void XmlNode::parseTag(const char* tagText)
{
    const size_t length = strnlen(tagText, tagTextSize - 1);
    // One entry per "=" outside quotes, found a stretch at a time.
    int32_t entries = 1;
    // Counts the room needed before anything is allocated: 'a x="1=2" y="3"' has two "=" outside
    // quotes, which with the tag name makes three entries.
    for (const char* p = tagText; p < tagText + length;) {
        const void* quote = std::memchr(p, '"', size_t(tagText + length - p));
        const char* stop = quote ? static_cast<const char*>(quote) : tagText + length;
        for (const void* eq; (eq = std::memchr(p, '=', size_t(stop - p)));) {
            ++entries;
            p = static_cast<const char*>(eq) + 1;
        }
        if (!quote) break;
        const void* closing = std::memchr(stop + 1, '"', size_t(tagText + length - stop - 1));
        if (!closing) break;
        p = static_cast<const char*>(closing) + 1;
    }
    // One block holds the entries and, behind them, the text with its NUL, rounded up to whole
    // entries. If an Attr takes 8 bytes, 16 characters need 17 bytes and so (17 + 7) / 8 = 3
    // entries.
    const size_t textEntries = (length + 1 + sizeof(Attr) - 1) / sizeof(Attr);
    attrs.reset(new Attr[size_t(entries) + textEntries]);
    tag = reinterpret_cast<char*>(attrs.get() + entries);
    std::memcpy(tag, tagText, length);
    tag[length] = 0;
    char* const start = tag;
    char* const end = start + length;
    // Entry 0 stands for the tag name, which starts at offset 0; attributes begin at entry 1.
    attrs[0] = {0, 0};
    count = 1;

    char* p = start;
    while (p < end && !isBlank(*p)) ++p;
    if (p < end) *p++ = 0;

    for (;;) {
        while (p < end && isBlank(*p)) ++p;
        if (p >= end) break;
        // Keeps the writes below inside the array. Trailing text without "=" ends here: 'a x="1"
        // y' has two entries, both filled when "y" is reached.
        if (count >= entries) throw StreamException("Too many attributes");

        char* name = p;
        char* equals = p;
        while (equals < end && *equals != '=') ++equals;
        // Blanks between a name and its "=" are cut off, so 'x ="1"' is stored under "x".
        for (char* b = equals; b > name && isBlank(b[-1]);) *--b = 0;
        if (equals >= end) throw StreamException("Bad tag value");
        *equals = 0;

        p = equals + 1;
        while (p < end && isBlank(*p)) ++p;
        if (p >= end || *p != '"') throw StreamException("Bad tag value");
        char* valueStart = ++p;
        while (p < end && *p != '"') ++p;
        // A value without a closing quote runs to the end of the text, where the NUL set earlier
        // ends it.
        if (p < end) *p++ = 0;

        // For 'a x="1"' this stores {2, 5}: "x" is at offset 2 and "1" at offset 5.
        attrs[count++] = {int32_t(name - start), int32_t(valueStart - start)};
    }
}

XmlNode* XmlNode::addChild(std::unique_ptr<XmlNode> node)
{
    if (!node) return nullptr;
    XmlNode* added = node.get();
    added->parentNode = this;
    // lastChild lets a child be appended without walking its siblings, and keeps them in document
    // order.
    if (lastChild)
        lastChild->nextSibling = std::move(node);
    else
        firstChild = std::move(node);
    lastChild = added;
    return added;
}

void XmlNode::setContent(const char* newText)
{
    if (!newText) {
        text.reset();
        textCapacity = 0;
        return;
    }
    size_t length = std::strlen(newText);
    // The buffer is reused while the text fits. A newText inside this node's own text always fits,
    // so it is not freed before the copy; memmove is used because the two may then overlap.
    if (length + 1 > textCapacity) {
        text.reset(new char[length + 1]);
        textCapacity = length + 1;
    }
    std::memmove(text.get(), newText, length + 1);
}

const char* XmlNode::getAttr(const char* name) const
{
    size_t length = std::strlen(name);
    for (int32_t i = 1; i < count; ++i)
        if (strncasecmp(tag + attrs[i].name, name, length) == 0) return tag + attrs[i].value;
    return nullptr;
}

int32_t XmlNode::getAttrInt(const char* name) const
{
    const char* v = getAttr(name);
    return v ? textToInt(v) : 0;
}

const XmlNode* XmlNode::findElement(const char* name) const
{
    const XmlNode* node = this;
    for (;;) {
        if (strcasecmp(node->getName(), name) == 0) return node;
        if (node->firstChild) {
            node = node->firstChild.get();
            continue;
        }
        // Next in document order without leaving this node's subtree.
        for (;;) {
            // Tested before the sibling, so the search never goes on to this node's followers.
            // Every node below this one has a parent, so the climb cannot meet null.
            if (node == this) return nullptr;
            if (node->nextSibling) {
                node = node->nextSibling.get();
                break;
            }
            node = node->parentNode;
        }
    }
}

XmlNode* XmlNode::findElement(const char* name)
{
    // The cast only gives back the write access that the caller already had to this tree.
    return const_cast<XmlNode*>(static_cast<const XmlNode*>(this)->findElement(name));
}

void XmlNode::write(Stream& stream, int32_t /*depth*/) const
{
    PieceWriter out(stream);
    // Null for a root. The walk ends when it climbs to this node, after any siblings that follow
    // the starting node have been written too.
    const XmlNode* const outside = parentNode;
    const XmlNode* node = this;
    for (;;) {
        writeOpening(out, *node);
        // A text that is set but empty still gives an opening and a closing tag; only a node with
        // neither text nor children is written with "/>".
        if (node->text || node->firstChild) {
            out.add(">\n");
            if (node->text) out.add(node->text.get());
            if (node->firstChild) {
                node = node->firstChild.get();
                // The closing tag is left for the climb below, once the last child is done.
                continue;
            }
            writeClosing(out, *node);
        } else {
            out.add("/>\n");
        }
        // Move on to the next sibling, closing every element finished on the way up.
        for (;;) {
            if (node->nextSibling) {
                node = node->nextSibling.get();
                break;
            }
            node = node->parentNode;
            if (node == outside) {
                out.flush();
                return;
            }
            writeClosing(out, *node);
        }
    }
}

FixedString xmlAttributeValue(const char* text)
{
    FixedString value(text, StringKind::Plain);
    // XML 1.0 allows only tab, line feed and carriage return below 0x20, so other control bytes
    // become blanks. The unsigned cast matters: as negative chars, bytes from 0x80 up would be
    // blanked as well.
    for (char* c = value.data; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 && *c != '\t' && *c != '\n' && *c != '\r') *c = ' ';
    value.recode(StringKind::Html);
    return value;
}
