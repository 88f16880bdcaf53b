#include "formats/ChunkedStream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/BufferStream.h"
#include "core/Exceptions.h"

namespace {

// Everything the body carries, read in pieces of the given size, and the error
// that ended it ("" when it ended as a closed connection does, at its last chunk).
struct Decoded {
    std::string bytes;
    std::string error;
};

Decoded decode(std::string wire, int32_t piece)
{
    BufferStream connection(wire.data(), int32_t(wire.size()));
    ChunkedStream body(&connection);
    Decoded out;
    try {
        for (;;) {
            char buf[64];
            body.read(buf, piece);
            out.bytes.append(buf, size_t(piece));
        }
    } catch (const SockException& e) {
        if (std::string(e.what()) != "Closed on read") out.error = e.what();
    } catch (const StreamException& e) {
        out.error = e.what();
    }
    return out;
}

TEST(ChunkedStream, TheBodyIsItsChunksWithoutTheirFraming)
{
    struct Case {
        std::string wire;
        std::string bytes;  // for a piece size of 1; longer pieces get a whole multiple of it
        std::string error;
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
        {"a;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},  // an extension
        {"3 \r\nabc\r\n0\r\nExpires: never\r\n\r\n", "abc", ""},         // blanks, a trailer
        {"3\nabc\n0\n\n", "abc", ""},                                   // bare line ends
        {"0000000003\r\nabc\r\n0\r\n\r\n", "abc", ""},                    // leading zeros
        // Malformed bodies fail clearly, after what came whole before.
        {"3\r\nabc\r\nzz\r\n", "abc", "Bad chunked body: bad chunk size"},
        {"\r\nabc", "", "Bad chunked body: bad chunk size"},
        {"3x\r\nabc\r\n", "", "Bad chunked body: bad chunk size"},
        {"-3\r\nabc\r\n", "", "Bad chunked body: bad chunk size"},
        {"3\r\nabcd\r\n", "abc", "Bad chunked body: no line end after a chunk"},
        {"1000001\r\n", "", "Bad chunked body: chunk too large"},
        {"FFFFFFFFFFFFFFFFFFFF\r\n", "", "Bad chunked body: chunk too large"},
        {"3;" + std::string(300, 'x') + "\r\nabc\r\n", "", "Bad chunked body: line too long"},
        // A body cut short ends as the connection does.
        {"5\r\nhel", "hel", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire.substr(0, 40));
        Decoded one = decode(c.wire, 1);
        EXPECT_EQ(one.bytes, c.bytes);
        EXPECT_EQ(one.error, c.error);
        // Pieces that cross chunk boundaries come out the same.
        Decoded three = decode(c.wire, 3);
        EXPECT_EQ(three.bytes, c.bytes.substr(0, c.bytes.size() / 3 * 3));
    }
}

TEST(ChunkedStream, LinesAreReadAcrossChunks)
{
    std::string wire = "4\r\none\n\r\n3\r\ntwo\r\n2\r\n\nx\r\n0\r\n\r\n";
    BufferStream connection(wire.data(), int32_t(wire.size()));
    ChunkedStream body(&connection);
    char line[32];
    body.readLine(line, sizeof line);
    EXPECT_STREQ(line, "one");
    body.readLine(line, sizeof line);
    EXPECT_STREQ(line, "two");
    EXPECT_FALSE(body.eof());
    char last;
    body.read(&last, 1);
    EXPECT_EQ(last, 'x');
    EXPECT_THROW(body.read(&last, 1), SockException);
    EXPECT_TRUE(body.eof());
}

}  // namespace
