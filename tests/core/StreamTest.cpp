/*
 * Runs the text, integer and traffic functions of the stream base class over small in-memory
 * streams, and checks how buffer, file and wrapped streams behave at their ends. Expected bytes,
 * positions and messages are written out in the tests, except for the piecewise line test, which
 * takes its expected lines from a run over plain byte reads. The helper streams form a chain:
 * FailingText replaces a short read at the end by an exception, and ChunkedText adds a window of
 * held bytes that shares its position. The file tests write their own temporary files and remove
 * them afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "core/LocalFileStream.h"
#include "core/WrappedStream.h"
#include "support/FakeServices.h"

namespace {

// A stream with only read and write, to reach the base class defaults.
class BareStream : public Stream {
public:
    int32_t read(void*, int32_t) override { return 0; }
    void write(const void*, int32_t) override {}
};

// Keeps the text and a stream over it together. data must stay declared before stream: members are
// built in declaration order, and stream is given the address and size of data's bytes.
struct TextBuffer {
    explicit TextBuffer(const char* text) : data(text), stream(data.data(), int32_t(data.size())) {}
    std::string data;
    BufferStream stream;
};

// TempDir() ends with a path separator, so the name can be appended directly.
std::string tempPath(const char* name)
{
    return std::string(::testing::TempDir()) + name;
}

}  // namespace

TEST(BufferStream, ReadPastEndFillsZerosAndKeepsPosition)
{
    uint8_t bytes[16];
    std::memset(bytes, 0xAA, sizeof bytes);
    BufferStream s(bytes, 16);
    s.pos = 14;
    // Filled with non-zero values so that the zeros written by the refused read can be seen. With
    // 2 bytes left, a read of 4 delivers none of them, returns 0 and leaves pos at 14; the read of
    // 2 then fits exactly and reaches the end.
    uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(s.read(out, 4), 0);
    EXPECT_EQ(s.pos, 14);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    EXPECT_FALSE(s.eof());
    EXPECT_EQ(s.read(out, 2), 2);
    EXPECT_TRUE(s.eof());
}

TEST(BufferStream, WritePastEndWritesNothing)
{
    uint8_t bytes[16] = {};
    BufferStream s(bytes, 16);
    s.pos = 8;
    // From position 8 there is room for 8 bytes. The write of 10 is dropped whole, not cut to 8,
    // so neither pos nor the buffer changes; the write of 8 fills the buffer to its last byte.
    const char ten[] = "0123456789";
    s.write(ten, 10);
    EXPECT_EQ(s.pos, 8);
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
    s.write(ten, 8);
    EXPECT_EQ(s.pos, 16);
    EXPECT_EQ(std::memcmp(bytes + 8, ten, 8), 0);
}

TEST(Stream, LittleEndianIntegersRoundTrip)
{
    uint8_t bytes[6];
    BufferStream w(bytes, 6);
    w.writeLong(int32_t(0x12345678));
    w.writeShort(int16_t(-2));
    // The lowest byte comes first: 0x12345678 is stored as 78 56 34 12, and -2, which is 0xFFFE in
    // 16 bits, as FE FF.
    const uint8_t expected[6] = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, expected, 6), 0);
    BufferStream r(bytes, 6);
    EXPECT_EQ(r.readLong(), 0x12345678);
    EXPECT_EQ(r.readShort(), -2);
}

TEST(Stream, ReadLineDropsCrAndStopsAtLf)
{
    TextBuffer t("abc\r\ndef\n");
    char line[64];
    EXPECT_EQ(t.stream.readLine(line, sizeof line), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(t.stream.readLine(line, sizeof line), 3);
    EXPECT_STREQ(line, "def");
}

TEST(Stream, ReadLineCutsLongLinesAndContinues)
{
    TextBuffer t("abcdefgh\n");
    // A line takes at most capacity - 2 characters, here 3. What was cut off stays in the stream
    // for the next call, so eight letters come back as 3, 3 and 2, and the last call also consumes
    // the LF.
    char line[5];
    const char* expected[] = {"abc", "def", "gh"};
    for (const char* e : expected) {
        t.stream.readLine(line, sizeof line);
        EXPECT_STREQ(line, e);
    }
    EXPECT_TRUE(t.stream.eof());
}

TEST(Stream, ReadLineWithCapacityTwoReadsNothing)
{
    TextBuffer t("x\n");
    // The limit of capacity - 2 is 0 here, so the call stores just the terminator and leaves the x
    // unread. A loop that waits for the end with such a buffer would make no progress.
    char line[2] = {'?', '?'};
    EXPECT_EQ(t.stream.readLine(line, 2), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(t.stream.pos, 0);
}

// Text that ends in a thrown error, counting the reads made after it.
class FailingText : public Stream {
public:
    explicit FailingText(std::string bytes) : text(std::move(bytes)) {}
    int32_t read(void* dest, int32_t n) override
    {
        // A request that crosses the end throws as a whole and leaves pos where it was, even if
        // some bytes remain.
        if (pos + size_t(n) > text.size()) {
            ++readsAfterEnd;
            throw StreamException("Closed");
        }
        std::memcpy(dest, text.data() + pos, size_t(n));
        pos += size_t(n);
        return n;
    }
    void write(const void*, int32_t) override {}
    std::string text;
    size_t pos = 0;
    int readsAfterEnd = 0;
};

TEST(Stream, ReadLineToEndTakesTheLastLineWithoutLf)
{
    // Input that ends in LF gives no extra empty line, and empty input gives no line. In the last
    // case a capacity of 5 allows three bytes per call: a, b and CR use them up, so the LF left
    // over gives an empty line before "cd".
    struct Case {
        const char* text;
        int32_t capacity;
        std::vector<std::string> lines;
    } cases[] = {
        {"abc\r\ndef", 64, {"abc", "def"}},
        {"abc\n", 64, {"abc"}},
        {"\n\n", 64, {"", ""}},
        {"", 64, {}},
        {"abcdefgh\n", 5, {"abc", "def", "gh"}},
        {"ab\r\ncd", 5, {"ab", "", "cd"}},  // the CR counts toward the limit, as in readLine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The end is met once as a short read and once as an exception, and both must give the
        // same lines. The streams are built anew for each pass because reading uses them up.
        for (bool throws : {false, true}) {
            TextBuffer buffer(c.text);
            FailingText failing(c.text);
            Stream& in = throws ? static_cast<Stream&>(failing) : buffer.stream;
            std::vector<std::string> lines;
            char line[64];
            // Carries the end from one call to the next. For "abc\r\ndef" the call that returns
            // "def" has already met the end; the flag makes the following call return false
            // without reading again, which readsAfterEnd confirms.
            bool ended = false;
            while (in.readLineToEnd(line, c.capacity, ended)) lines.push_back(line);
            EXPECT_EQ(lines, c.lines) << (throws ? "ending in an error" : "ending in a short read");
            EXPECT_TRUE(ended);
            EXPECT_FALSE(in.readLineToEnd(line, c.capacity, ended));
            EXPECT_STREQ(line, "");
            if (throws) {
                EXPECT_EQ(failing.readsAfterEnd, 1) << "nothing is read once the input has ended";
            }
        }
    }
}

// Text shown a few bytes at a time through heldBytes(), as a connection's
// receive buffer fills, with single-byte reads once nothing is shown: line
// readers must give what they give over plain byte reads, wherever a piece ends.
class ChunkedText : public FailingText {
public:
    ChunkedText(std::string bytes, size_t piece, size_t shownUpTo)
        : FailingText(std::move(bytes)), piece(piece), shownUpTo(shownUpTo)
    {
    }
    // Shows at most piece bytes from pos on, never beyond shownUpTo, then nothing, which sends the
    // reader to read(). With piece 3 and shownUpTo 5, position 0 shows three bytes, position 3
    // shows two and position 5 none.
    std::string_view heldBytes() override
    {
        size_t end = std::min(shownUpTo, text.size());
        if (pos >= end) return {};
        return std::string_view(text).substr(pos, std::min(piece, end - pos));
    }
    // Moves the same pos that read() uses, so bytes taken from the window and bytes read singly
    // follow each other without gap or repeat.
    void takeHeld(int32_t n) override { pos += size_t(n); }
    size_t piece, shownUpTo;
};

TEST(Stream, LineReadersGiveTheSameLinesWhereverTheBufferedPiecesEnd)
{
    const std::string texts[] = {
        "GET / HTTP/1.0\r\nHost: a\r\n\r\nbody",
        "ab\r\r\ncd\n\nlonger line than the limit\r\n\r",
        "\r\n\n\rx\ry\n",
    };
    for (const std::string& text : texts) {
        for (int32_t capacity : {2, 3, 5, 8, 64}) {
            for (bool toEnd : {false, true}) {
                // Collects what a reader gives as a list of strings that can be compared whole.
                // pos is passed by reference so that the catch block sees where the stream stood
                // when it threw.
                auto linesOf = [&](Stream& in, const size_t& pos) {
                    std::vector<std::string> lines;
                    char line[64];
                    bool ended = false;
                    try {
                        // The bound is needed: with capacity 2, readLine consumes nothing, so it
                        // would never reach the end and throw.
                        for (int i = 0; i < 40; ++i) {
                            if (toEnd) {
                                if (!in.readLineToEnd(line, capacity, ended)) break;
                                lines.push_back(line);
                            } else {
                                int32_t n = in.readLine(line, capacity);
                                // The returned length is joined to the text, so a wrong count
                                // fails the comparison even if the line is right.
                                lines.push_back(std::string(line) + "/" + std::to_string(n));
                            }
                        }
                    } catch (const StreamException&) {
                        lines.push_back("thrown at " + std::to_string(pos));
                    }
                    return lines;
                };
                FailingText plain(text);
                std::vector<std::string> expected = linesOf(plain, plain.pos);
                // Piece 1 separates each CR from its LF, and 100 is longer than any of the texts.
                for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(100)}) {
                    // With 0 each byte comes through read(), with 5 the reader changes over part
                    // way, and with the full size the window reaches to the end of the text.
                    for (size_t shown : {size_t(0), size_t(5), text.size()}) {
                        SCOPED_TRACE(testing::Message() << text << " capacity " << capacity << " piece " << piece
                                                        << " shown " << shown << (toEnd ? " to end" : ""));
                        ChunkedText chunked(text, piece, shown);
                        EXPECT_EQ(linesOf(chunked, chunked.pos), expected);
                    }
                }
            }
        }
    }
}

TEST(Stream, WriteLineEndsWithCrLfOrLf)
{
    // The zeros end the string for the comparison below. The first line relies on crlf being true
    // from the start.
    char bytes[32] = {};
    BufferStream s(bytes, sizeof bytes);
    s.writeLine("n=%d", 5);
    s.crlf = false;
    s.writeLine("%s", "x");
    EXPECT_STREQ(bytes, "n=5\r\nx\n");
}

TEST(Stream, WriteTextCutsAt4095Characters)
{
    std::string big(5000, 'q');
    // Larger than the formatted text, so that the cut comes from writeText and not from a full
    // buffer.
    std::string sink(6000, 0);
    BufferStream s(sink.data(), int32_t(sink.size()));
    s.writeText("%s", big.c_str());
    EXPECT_EQ(s.pos, 4095);
}

TEST(Stream, SkipStopsAtEnd)
{
    TextBuffer t("abcdef");
    t.stream.pos = 3;
    // Three bytes are left, so skipping 10 moves to the end, unlike a read of 10, which would
    // leave the position alone.
    t.stream.skip(10);
    EXPECT_EQ(t.stream.pos, 6);
    EXPECT_TRUE(t.stream.eof());
}

TEST(Stream, DefaultsThrowTheirMessages)
{
    BareStream s;
    try {
        s.eof();
        // Reached when nothing was thrown; without it a silent return would pass.
        FAIL();
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "Stream can`t eof");
    }
    try {
        s.rewind();
        FAIL();
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "Stream can`t rewind");
    }
}

TEST(Exceptions, MessagesAreCutTo127Characters)
{
    std::string long_text(300, 'm');
    GeneralException e(long_text.c_str(), 7);
    EXPECT_EQ(std::strlen(e.what()), 127u);
    EXPECT_EQ(e.code, 7);
    HTTPException h("HTTP/1.0 404 Not Found", 404);
    EXPECT_STREQ(h.what(), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(h.status, 404);
}

TEST(Stream, AddTrafficUpdatesRatesEveryFiveSeconds)
{
    FakeServices fake(1000);
    BareStream s;
    s.addTraffic(0, 0, fake.getTime());  // first update sets the base time
    EXPECT_EQ(s.lastUpdate, 1000u);
    // Both calls of 500 in and 100 out count toward the same interval. At 1005 five seconds have
    // passed since 1000, so the rates become 1000 / 5 = 200 and 200 / 5 = 40, while the total
    // stays 1000.
    s.addTraffic(500, 100, fake.getTime());
    fake.advance(4);
    s.addTraffic(500, 100, fake.getTime());
    EXPECT_EQ(s.bytesInPerSec.load(), 0u);  // under 5 seconds: rates unchanged
    fake.advance(1);
    s.addTraffic(0, 0, fake.getTime());
    EXPECT_EQ(s.totalBytesIn, 1000u);
    EXPECT_EQ(s.bytesInPerSec.load(), 200u);
    EXPECT_EQ(s.bytesOutPerSec.load(), 40u);
}

TEST(LocalFileStream, ShortReadThenEndOfFile)
{
    std::string path = tempPath("velmoray_stream_test.bin");
    {
        LocalFileStream f;
        f.openWrite(path.c_str());
        std::string sixty(60, 'z');
        f.write(sixty.data(), 60);
        f.close();
    }
    LocalFileStream f;
    f.openRead(path.c_str());
    char buf[100];
    // A file gives the bytes it has, 60 of the 100 asked for, and is then at its end. Reading on
    // throws, and rewind() clears the end state.
    EXPECT_EQ(f.read(buf, 100), 60);
    EXPECT_TRUE(f.eof());
    EXPECT_THROW(f.read(buf, 1), StreamException);
    f.rewind();
    EXPECT_FALSE(f.eof());
    EXPECT_EQ(f.read(buf, 10), 10);
    std::remove(path.c_str());
}

// A directory or a failing file never makes a reader wait for an end that never comes.
TEST(LocalFileStream, AFailedReadIsTheEnd)
{
    std::string path = tempPath("velmoray_stream_write_only.bin");
    LocalFileStream writeOnly;
    writeOnly.openWrite(path.c_str());
    LocalFileStream dir;
    dir.openRead("/tmp");  // opens, as directories do, but cannot be read
    // The first failed read returns 0 and sets the end, so a loop on eof() stops; a further read
    // throws.
    for (LocalFileStream* f : {&dir, &writeOnly}) {
        char buf[4];
        EXPECT_EQ(f->read(buf, 4), 0);
        EXPECT_TRUE(f->eof());
        try {
            f->read(buf, 4);
            FAIL();
        } catch (const StreamException& e) {
            EXPECT_STREQ(e.what(), "File read error");
        }
    }
    writeOnly.close();
    std::remove(path.c_str());
}

TEST(LocalFileStream, UnopenedOrMissing)
{
    LocalFileStream f;
    char buf[4];
    // Without an open file a read gives 0, a write does nothing and eof() is true.
    EXPECT_EQ(f.read(buf, 4), 0);
    f.write(buf, 4);
    EXPECT_TRUE(f.eof());
    try {
        f.openRead("/nonexistent/velmoray/file");
        FAIL();
    } catch (const StreamException& e) {
        EXPECT_STREQ(e.what(), "Unable to open file");
    }
}

TEST(WrappedStream, PassesThroughToInner)
{
    TextBuffer t("hi\nthere");
    WrappedStream w(&t.stream);
    char line[16];
    w.readLine(line, sizeof line);
    EXPECT_STREQ(line, "hi");
    // "there" is still unread in the inner stream.
    EXPECT_FALSE(w.eof());
    EXPECT_THROW(w.rewind(), StreamException);
}
