/*
 * Tests the XML tree from three sides: XmlNode parses the text of one tag and links nodes,
 * XmlDocument reads a whole document into such a tree, and both write it out again. StringSink
 * collects output and messageOf turns a StreamException into its text, so results are compared as
 * strings. The reading tests are parameterised and run once for each Reader, because input that
 * arrives whole, in pieces or byte by byte must give the same tree or the same error. Limits are
 * taken from the constants of XmlNode and XmlDocument.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "formats/XmlDocument.h"
#include "formats/XmlNode.h"

namespace {

// Collects everything written to it.
class StringSink : public Stream {
public:
    int32_t read(void*, int32_t) override { return 0; }
    void write(const void* src, int32_t n) override { text.append(static_cast<const char*>(src), size_t(n)); }
    std::string text;
};

// Only StreamException is caught. Any other exception leaves the helper and fails the test, so a
// wrong type is not mistaken for a wrong message.
std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const StreamException& e) {
        return e.what();
    }
    return "(no exception)";
}

std::string written(const XmlNode& node)
{
    StringSink out;
    node.write(out);
    return out.text;
}

// --- tag text ---

TEST(XmlNodeTest, ParsesNameAndQuotedAttributes)
{
    // This constructor formats its text as printf does, so the value "a b" is put in before the
    // tag is parsed.
    XmlNode node("channel name=\"%s\" bitrate=\"%d\"", "a b", 128);
    EXPECT_STREQ(node.getName(), "channel");
    ASSERT_EQ(node.attrCount(), 2);
    EXPECT_STREQ(node.getAttr("name"), "a b");
    EXPECT_EQ(node.getAttrInt("bitrate"), 128);
    // Lookup ignores case. A missing attribute gives null as text and 0 as a number, so getAttrInt
    // alone cannot tell "absent" from "0".
    EXPECT_STREQ(node.getAttr("BITRATE"), "128");
    EXPECT_EQ(node.getAttr("genre"), nullptr);
    EXPECT_EQ(node.getAttrInt("genre"), 0);
}

TEST(XmlNodeTest, AttributeLookupMatchesNamePrefix)
{
    XmlNode node("host idx=\"5\" id=\"7\"");
    EXPECT_STREQ(node.getAttr("id"), "5");  // the first attribute beginning with "id"
    // The match runs one way: the stored name may be longer than the one asked for, but "idxy" is
    // longer than "idx" and finds nothing.
    EXPECT_EQ(node.getAttr("idxy"), nullptr);
}

TEST(XmlNodeTest, BlanksAroundEqualsAreDropped)
{
    XmlNode node("e\ta = \"1\"\r\n b=\t\"2\"  ");
    EXPECT_STREQ(node.getName(), "e");
    ASSERT_EQ(node.attrCount(), 2);
    EXPECT_STREQ(node.attrName(0), "a");
    EXPECT_STREQ(node.attrValue(0), "1");
    EXPECT_STREQ(node.attrName(1), "b");
    EXPECT_STREQ(node.attrValue(1), "2");
}

TEST(XmlNodeTest, ValuesAreKeptAsWritten)
{
    // fromText takes its argument literally, which is why %s and %n survive. Text from outside
    // belongs here and not in the formatting constructor. Entities such as &amp; are not decoded
    // either.
    auto node = XmlNode::fromText("e a=\"x=y &amp; %s%n\" b=\"open");
    EXPECT_STREQ(node->getAttr("a"), "x=y &amp; %s%n");
    EXPECT_STREQ(node->getAttr("b"), "open");  // an unclosed value runs to the end
}

TEST(XmlNodeTest, BareNameHasNoAttributes)
{
    XmlNode node("root");
    EXPECT_STREQ(node.getName(), "root");
    EXPECT_EQ(node.attrCount(), 0);
    EXPECT_EQ(node.getAttr(""), nullptr);
}

TEST(XmlNodeTest, TagTextIsCutTo8191Characters)
{
    const std::string value(9000, 'v');
    auto node = XmlNode::fromText(("e a=\"" + value + "\"").c_str());
    // The opening part, e a=", takes 5 of the 8191 characters, which leaves 8186 for the value.
    // The cut also removes the closing quote, so the value simply runs to the end.
    EXPECT_EQ(std::string(node->getAttr("a")), value.substr(0, XmlNode::tagTextSize - 1 - 5));
}

TEST(XmlNodeTest, MalformedTagTextThrows)
{
    // A value must start with a double quote, so single quotes, bare values and a missing value
    // share one message. A name without any equals sign is reported as a wrong attribute count
    // instead.
    const std::pair<const char*, const char*> cases[] = {
        {"e a='1'", "Bad tag value"},
        {"e a=1", "Bad tag value"},
        {"e a=", "Bad tag value"},
        {"e a", "Too many attributes"},
        {"e b=\"1\" c", "Too many attributes"},
        {"e \"=\" b=\"1\"", "Too many attributes"},  // a quote in a name shifts the count
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(messageOf([&] { XmlNode::fromText(text); }), message) << text;
}

// --- tree ---

TEST(XmlNodeTest, ChildrenKeepOrderAndParent)
{
    XmlNode root("root");
    // Adding null is allowed and leaves the tree as it was: "a" is still the first child
    // afterwards.
    EXPECT_EQ(root.addChild(nullptr), nullptr);
    // addChild returns a plain pointer to the node now in the tree, so the test can keep using it
    // while root lives.
    XmlNode* a = root.addChild(XmlNode::fromText("a"));
    XmlNode* b = root.addChild(XmlNode::fromText("b"));
    XmlNode* c = root.addChild(XmlNode::fromText("c"));
    EXPECT_EQ(root.child(), a);
    EXPECT_EQ(a->sibling(), b);
    EXPECT_EQ(b->sibling(), c);
    EXPECT_EQ(c->sibling(), nullptr);
    EXPECT_EQ(c->parent(), &root);
}

TEST(XmlNodeTest, FindElementSearchesDepthFirstWithinTheSubtree)
{
    XmlNode root("root");
    XmlNode* a = root.addChild(XmlNode::fromText("a"));
    XmlNode* deep = a->addChild(XmlNode::fromText("target n=\"deep\""));
    // This node is nearer to the root than "deep" but comes later in document order. Finding
    // "deep" first proves that the search finishes one child's subtree before it moves to the next
    // child.
    root.addChild(XmlNode::fromText("TARGET n=\"late\""));
    XmlNode* b = root.addChild(XmlNode::fromText("b"));
    b->addChild(XmlNode::fromText("inner"));
    root.addChild(XmlNode::fromText("after"));

    EXPECT_EQ(root.findElement("Target"), deep);
    // The starting node is itself a candidate, and names are compared without case.
    EXPECT_EQ(root.findElement("ROOT"), &root);
    EXPECT_EQ(root.findElement("inner")->parent(), b);
    EXPECT_EQ(b->findElement("after"), nullptr);  // a sibling is not in b's subtree
    EXPECT_EQ(root.findElement("missing"), nullptr);
}

// --- writing ---

TEST(XmlWriteTest, EmptyElementIsSelfClosed)
{
    XmlNode node("host ip=\"1.2.3.4\" port=\"7144\"");
    EXPECT_EQ(written(node), "<host ip=\"1.2.3.4\" port=\"7144\"/>\n");
}

TEST(XmlWriteTest, ContentIsWrittenExactly)
{
    XmlNode node("title");
    node.setContent("Some < text");
    // A line break follows the start tag, but none is put between content and end tag, and the "<"
    // is not escaped. Callers must escape content themselves before setting it.
    EXPECT_EQ(written(node), "<title>\nSome < text</title>\n");
}

TEST(XmlWriteTest, NestedTreeWithSiblings)
{
    XmlNode root("status v=\"1\"");
    XmlNode* list = root.addChild(XmlNode::fromText("list"));
    list->addChild(XmlNode::fromText("item n=\"1\""))->setContent("one");
    list->addChild(XmlNode::fromText("item n=\"2\""));
    root.addChild(XmlNode::fromText("tail"));
    EXPECT_EQ(written(root),
              "<status v=\"1\">\n"
              "<list>\n"
              "<item n=\"1\">\none</item>\n"
              "<item n=\"2\"/>\n"
              "</list>\n"
              "<tail/>\n"
              "</status>\n");
    // Writing from a node covers it and its following siblings only.
    EXPECT_EQ(written(*list->child()), "<item n=\"1\">\none</item>\n<item n=\"2\"/>\n");
}

TEST(XmlWriteTest, DocumentDeclarations)
{
    XmlDocument doc;
    doc.setRoot(XmlNode::fromText("a"));
    StringSink full, plain, lf;
    doc.write(full);
    doc.writePlainHeader(plain);
    // The flag changes only the line end of the declaration; the elements end in a plain \n with
    // either setting.
    lf.crlf = false;
    doc.write(lf);
    EXPECT_EQ(full.text, "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\r\n<a/>\n");
    EXPECT_EQ(plain.text, "<?xml ?>\r\n<a/>\n");
    EXPECT_EQ(lf.text, "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\n<a/>\n");
}

TEST(XmlWriteTest, NoRootThrows)
{
    XmlDocument doc;
    StringSink out;
    EXPECT_EQ(messageOf([&] { doc.write(out); }), "No XML root");
    EXPECT_EQ(messageOf([&] { doc.writePlainHeader(out); }), "No XML root");
    // The missing root is noticed before the declaration goes out, so a failed write leaves
    // nothing behind in the stream.
    EXPECT_TRUE(out.text.empty());
}

// --- reading ---

// A memory stream that shows at most `piece` of its bytes at a time (none:
// every byte is read on its own), as a connection's receive buffer does.
class PiecewiseStream : public BufferStream {
public:
    PiecewiseStream(void* data, int32_t dataSize, size_t piece) : BufferStream(data, dataSize), piece(piece) {}
    // Cutting the held bytes to zero length gives an empty view, which makes the reader fall back
    // to reading single bytes.
    std::string_view heldBytes() override { return BufferStream::heldBytes().substr(0, piece); }
    size_t piece;
};

enum class Reader { Bytes, Pieces, Stream, Text };

// Every reading case runs through each way in: a stream read a byte at a time,
// one whose bytes come in small held pieces (so tags and texts are cut across
// them), one holding the whole document, and a text in memory. They must build
// the same trees and fail the same way.
class XmlReadTest : public ::testing::TestWithParam<Reader> {
protected:
    // Fills a document owned by the caller, so that a test can still look at the tree after an
    // exception. The bytes are taken by value because BufferStream needs memory it may write to.
    void readInto(XmlDocument& doc, std::string bytes)
    {
        if (GetParam() == Reader::Text) {
            doc.readText(bytes.data(), bytes.size());
            return;
        }
        // With 3 bytes at a time, even a short tag such as <b/> is spread over two pieces. The
        // full size shows the document in one piece.
        size_t piece = GetParam() == Reader::Bytes ? 0 : GetParam() == Reader::Pieces ? 3 : bytes.size();
        PiecewiseStream in(bytes.data(), int32_t(bytes.size()), piece);
        doc.read(in);
    }
    XmlDocument readDocument(std::string bytes)
    {
        XmlDocument doc;
        readInto(doc, std::move(bytes));
        return doc;
    }
    std::string readError(std::string bytes)
    {
        return messageOf([&] { readDocument(std::move(bytes)); });
    }
};

std::string readerName(const ::testing::TestParamInfo<Reader>& info)
{
    const char* names[] = {"Bytes", "Pieces", "Stream", "Text"};
    // The names are indexed by the enum value, so their order must follow that of Reader.
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Readers, XmlReadTest,
                         ::testing::Values(Reader::Bytes, Reader::Pieces, Reader::Stream, Reader::Text), readerName);

TEST_P(XmlReadTest, BuildsTreeWithContentAndAttributes)
{
    XmlDocument doc = readDocument(
        "<?xml version=\"1.0\" encoding=\"shift_jis\" ?>\r\n"
        "<!-- comment --><!DOCTYPE x>"
        "<channel name=\"Radio\" bitrate=\"128\"><track title=\"t\"/>text</channel>");
    XmlNode* root = doc.root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), "channel");
    EXPECT_EQ(root->getAttrInt("bitrate"), 128);
    EXPECT_STREQ(root->content(), "text");
    XmlNode* track = doc.findElement("track");
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->parent(), root);
    // An element without text has null content, not an empty string.
    EXPECT_EQ(track->content(), nullptr);
    EXPECT_STREQ(track->getAttr("title"), "t");
}

// A self-closed tag is added but not entered: "c" becomes the sibling of "b", and the text after
// both belongs to "a".
TEST_P(XmlReadTest, EmptyTagDoesNotBecomeCurrent)
{
    XmlDocument doc = readDocument("<a><b/><c/>x</a>");
    XmlNode* a = doc.root();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->child(), nullptr);
    EXPECT_STREQ(a->child()->getName(), "b");
    EXPECT_EQ(a->child()->child(), nullptr);
    ASSERT_NE(a->child()->sibling(), nullptr);
    EXPECT_STREQ(a->child()->sibling()->getName(), "c");
    EXPECT_STREQ(a->content(), "x");
}

TEST_P(XmlReadTest, LaterContentReplacesEarlierAndWhitespaceCounts)
{
    // Each text before a tag replaces the content of the current element, so "y" wins over "x". A
    // lone line break counts as content too and is not trimmed.
    XmlDocument doc = readDocument("<a>x<b>\n</b>y</a>");
    EXPECT_STREQ(doc.root()->content(), "y");
    EXPECT_STREQ(doc.root()->child()->content(), "\n");
}

TEST_P(XmlReadTest, EndTagNameIsNotChecked)
{
    // An end tag closes the current element whatever its name is: </x> closes "b", so "c" lands
    // under "a".
    XmlDocument doc = readDocument("<a><b></x><c/></y>");
    XmlNode* c = doc.findElement("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent(), doc.root());
}

TEST_P(XmlReadTest, LastTopLevelElementIsTheRoot)
{
    XmlDocument doc = readDocument("<first><x/></first><second/>");
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_STREQ(doc.root()->getName(), "second");
    // The first tree is replaced as a whole, so its nodes can no longer be found through the
    // document.
    EXPECT_EQ(doc.findElement("x"), nullptr);
}

TEST_P(XmlReadTest, DeclarationIsCheckedWithoutCase)
{
    EXPECT_STREQ(readDocument("<?XML version=\"1.0\"?><a/>").root()->getName(), "a");
    // Empty input is no error; it leaves the document without a root, which callers have to check.
    EXPECT_EQ(readDocument("").root(), nullptr);
}

TEST_P(XmlReadTest, StreamEndingInsideTagStops)
{
    // The tag never ends, so no node is made for "b", and the input running out does not throw.
    XmlDocument doc = readDocument("<a><b x=\"1");
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_EQ(doc.root()->child(), nullptr);
    // Content is only taken when a tag follows it, and a zero byte ends it.
    doc = readDocument(std::string("<a>x\0y<b/>tail", 14));
    // The explicit length of 14 keeps the bytes after the zero, which a plain literal would lose.
    // "y" is dropped because it follows the zero byte, and "tail" because no tag comes after it.
    EXPECT_STREQ(doc.root()->content(), "x");
}

TEST_P(XmlReadTest, MalformedDocumentsThrow)
{
    // The first two rows show that the name after <? must be exactly xml: neither php nor a longer
    // name that begins with xml passes. The size cases go one character over each limit.
    const std::pair<std::string, std::string> cases[] = {
        {"<?php ?><a/>", "Not XML document"},
        {"<?xml-stylesheet href=\"x\"?><a/>", "Not XML document"},
        {"</a>", "Unexpected end tag"},
        {"<a></a></a>", "Unexpected end tag"},
        {"<a b='1'/>", "Bad tag value"},
        {std::string(XmlDocument::maxContent + 1, 'x'), "Content too big"},
        {"<" + std::string(XmlDocument::maxTag + 1, 't') + ">", "Tag too long"},
        {"<a>" + std::string(XmlDocument::maxContent + 1, 'x'), "Content too big"},
        {"<" + std::string(XmlDocument::maxTag + 1, 't'), "Tag too long"},  // even when the input ends inside it
    };
    for (const auto& [bytes, message] : cases) EXPECT_EQ(readError(bytes), message) << bytes.substr(0, 40);
}

TEST_P(XmlReadTest, LimitsAreInclusive)
{
    // Text in front of the root is accepted within the limit and belongs to no element.
    EXPECT_STREQ(readDocument(std::string(XmlDocument::maxContent, 'x') + "<a/>").root()->getName(), "a");
    XmlDocument doc = readDocument("<" + std::string(XmlDocument::maxTag, 't') + ">");
    ASSERT_NE(doc.root(), nullptr);
    // Two limits apply in turn: a tag of maxTag characters is read without error, and the node
    // then keeps just tagTextSize - 1 of them.
    EXPECT_EQ(std::string(doc.root()->getName()), std::string(XmlNode::tagTextSize - 1, 't'));
}

TEST_P(XmlReadTest, PartialTreeStaysAfterAnError)
{
    XmlDocument doc;
    // The first </a> closes the root and the second has nothing to close. The tree is linked while
    // reading, so everything before the error is already in place.
    EXPECT_THROW(readInto(doc, "<a><b/></a></a>"), StreamException);
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_NE(doc.findElement("b"), nullptr);
}

TEST_P(XmlReadTest, ReadThenWriteGivesTheWriterForm)
{
    XmlDocument doc = readDocument("<a k=\"v\"><b>hi</b><c/></a>");
    StringSink out;
    doc.root()->write(out);
    // The input form is not kept: line breaks are added after start tags and after each element.
    // Reading this output back would therefore give "a" a line break as content.
    EXPECT_EQ(out.text, "<a k=\"v\">\n<b>\nhi</b>\n<c/>\n</a>\n");
}

// Hostile shapes: neither a long sibling list nor deep nesting may recurse per node.
TEST_P(XmlReadTest, HugeSiblingListAndDeepNestingAreHandled)
{
    constexpr int n = 100000;
    std::string wide = "<r>";
    for (int i = 0; i < n; ++i) wide += "<a/>";
    wide += "</r>";
    std::string deep;
    // These tags are never closed, so the input ends with 100000 elements still open, each one the
    // child of the one before.
    for (int i = 0; i < n; ++i) deep += "<a>";

    for (const std::string* bytes : {&wide, &deep}) {
        XmlDocument doc = readDocument(*bytes);
        ASSERT_NE(doc.root(), nullptr);
        // The name matches nothing, which forces the search through the whole tree. Leaving the
        // loop body then destroys the tree, so that step is also tried on both shapes.
        EXPECT_EQ(doc.findElement("zzz"), nullptr);
        StringSink out;
        doc.root()->write(out);
        // A wide node is written as <a/> and a line break, 5 bytes, and a deep one takes more with
        // its end tag. Over 4 bytes per node therefore shows that the output was not cut off.
        EXPECT_GT(out.text.size(), size_t(n) * 4);
    }
}

}  // namespace

TEST(XmlAttributeValue, EscapesMarkupAndDropsControlBytes)
{
    FixedString v = xmlAttributeValue("a\"<&\x01\x1f\tb");
    // The two control bytes each turn into a space reference, while the tab keeps its own code.
    // All of them are written as references, so the value cannot end the attribute it is put into.
    EXPECT_STREQ(v.text(), "a&#x22;&#x3C;&#x26;&#x20;&#x20;&#x09;b");
    EXPECT_EQ(v.kind, StringKind::Html);
}
