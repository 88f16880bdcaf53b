/*
 * Checks that a buffered stream holds small writes, passes them on in pieces of its full capacity
 * and sends the remainder on flush, read, close or destruction. The tests put the stream on top of
 * an in-memory recorder, write through the former and inspect what reached the latter. The
 * recorder is declared first so that it outlives the buffered stream, whose destructor may still
 * write to it.
 */
#include "core/BufferedStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace {

// Keeps every write it is given as one piece; can be told to fail.
class RecordingStream : public Stream {
public:
    int32_t read(void* dest, int32_t n) override
    {
        log += "r";
        std::memset(dest, 'x', size_t(n));
        return n;
    }
    void write(const void* src, int32_t n) override
    {
        // Counted before the throw, so attempts includes failed writes, while writes and the "w"
        // marks in log cover only the successful ones.
        ++attempts;
        if (failWrites) throw SockException("Closed on write");
        writes.emplace_back(static_cast<const char*>(src), size_t(n));
        log += "w";
    }
    void close() override
    {
        log += "c";
        closed = true;
    }

    std::string joined() const
    {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }

    std::vector<std::string> writes;
    std::string log;
    int attempts = 0;
    bool failWrites = false;
    bool closed = false;
};

// The 31 moves each letter on by 5 (31 mod 26) and the seed shifts the start: seed 0 gives "afkp",
// seed 1 gives "bglq". Pieces sent in the wrong order therefore change the joined text.
std::string pattern(size_t n, size_t seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 31 + seed) % 26);
    return s;
}

constexpr int32_t cap = BufferedStream::capacity;

}  // namespace

TEST(BufferedStream, SmallWritesWaitForFlushAndLeaveAsOne)
{
    RecordingStream inner;
    BufferedStream out(&inner);
    out.writeString("HTTP/1.0 200 OK");
    out.writeLine("%s", "");
    out.writeText("<%s>", "html");
    EXPECT_TRUE(inner.writes.empty());
    // 15 bytes of status text, 2 for the line end and 6 for "<html>" make 23.
    EXPECT_EQ(out.pending(), 23);

    out.flush();
    ASSERT_EQ(inner.writes.size(), 1u);
    EXPECT_EQ(inner.writes[0], "HTTP/1.0 200 OK\r\n<html>");
    out.flush();  // nothing held: nothing written
    EXPECT_EQ(inner.attempts, 1);
}

TEST(BufferedStream, FullBufferGoesOutWholeAndOrderIsKept)
{
    struct Case {
        const char* name;
        std::vector<int32_t> sizes;
        std::vector<size_t> expectedWrites;  // sizes of the inner writes before the final flush
    };
    // The 10000-byte row needs a capacity above 15000 and at most 30000 to give exactly one full
    // write. In the last row the 7 held bytes are topped up with capacity - 7, a second full piece
    // follows and 7 bytes stay held.
    const Case cases[] = {
        {"exactly full", {cap}, {size_t(cap)}},
        {"one byte short", {cap - 1}, {}},
        {"small pieces across the edge", {10000, 10000, 10000}, {size_t(cap)}},
        {"one write of several buffers", {3 * cap + 5}, {size_t(cap), size_t(cap), size_t(cap)}},
        {"tail then big", {7, 2 * cap}, {size_t(cap), size_t(cap)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStream inner;
        std::string sent;
        {
            BufferedStream out(&inner);
            for (size_t k = 0; k < c.sizes.size(); ++k) {
                std::string piece = pattern(size_t(c.sizes[k]), k);
                out.write(piece.data(), int32_t(piece.size()));
                sent += piece;
            }
            std::vector<size_t> sizes;
            for (const std::string& w : inner.writes) sizes.push_back(w.size());
            EXPECT_EQ(sizes, c.expectedWrites);
            out.flush();
        }
        // Compared after the inner block, so the destructor has run too: it must not send the
        // flushed bytes again.
        EXPECT_TRUE(inner.joined() == sent);
        for (const std::string& w : inner.writes) EXPECT_LE(w.size(), size_t(cap));
    }
}

TEST(BufferedStream, DestructorSendsWhatIsHeld)
{
    RecordingStream inner;
    {
        BufferedStream out(&inner);
        out.writeString("tail");
    }
    ASSERT_EQ(inner.writes.size(), 1u);
    EXPECT_EQ(inner.writes[0], "tail");
}

TEST(BufferedStream, WriterThrowingMidAnswerStillSendsWhatItWrote)
{
    RecordingStream inner;
    try {
        BufferedStream out(&inner);
        out.writeString("<html><body>");
        throw StreamException("HTML too deep!");
    } catch (const StreamException& e) {
        // By the time the handler runs, the partial answer has reached the inner stream,
        // so whatever the handler writes next comes after it.
        EXPECT_STREQ(e.what(), "HTML too deep!");
        EXPECT_EQ(inner.joined(), "<html><body>");
        inner.writeString("HTTP/1.0 400 Bad Request");
    }
    EXPECT_EQ(inner.joined(), "<html><body>HTTP/1.0 400 Bad Request");
}

TEST(BufferedStream, FailingInnerStreamThrowsOnceFromFlushAndNeverFromDestructor)
{
    RecordingStream inner;
    inner.failWrites = true;
    {
        BufferedStream out(&inner);
        out.writeString("lost");
        EXPECT_THROW(out.flush(), SockException);
        // A failed flush drops the held bytes, so the next write starts from an empty buffer and
        // "lost" is not sent again later.
        EXPECT_EQ(out.pending(), 0);
        out.writeString("also lost");
    }  // the second failure is dropped here
    EXPECT_EQ(inner.attempts, 2);
}

TEST(BufferedStream, ReadAndCloseSendWhatIsHeldFirst)
{
    RecordingStream inner;
    BufferedStream out(&inner);
    out.writeString("request");
    char c;
    EXPECT_EQ(out.read(&c, 1), 1);
    out.writeString("bye");
    out.close();
    // The held "request" must leave before the read, or the other side could not answer it; "bye"
    // must leave before the close.
    EXPECT_EQ(inner.log, "wrwc");
    EXPECT_EQ(inner.joined(), "requestbye");
    EXPECT_TRUE(inner.closed);
}

TEST(BufferedStream, CloseClosesEvenWhenTheFlushFails)
{
    RecordingStream inner;
    inner.failWrites = true;
    BufferedStream out(&inner);
    out.writeString("x");
    EXPECT_THROW(out.close(), SockException);
    EXPECT_TRUE(inner.closed);
}
