/*
 * Checks, through a stream that records what it is sent, when a buffered HTTP answer gains a
 * Content-Length line. Each answer is written in pieces and ended with finish(), then the recorded
 * bytes are compared. The line is expected only if asked for, if the head is complete and has no
 * length of its own, and if everything fits the buffer; otherwise the bytes go out unchanged.
 */
#include "formats/SizedAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps one entry per write call, so a test can check the number of writes as well as the bytes.
class Recording : public Stream {
public:
    int32_t read(void*, int32_t) override { return 0; }
    void write(const void* src, int32_t n) override { writes.emplace_back(static_cast<const char*>(src), size_t(n)); }

    std::string joined() const
    {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }
    std::vector<std::string> writes;
};

constexpr int32_t cap = SizedAnswer::capacity;

const std::string page = "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nConnection: close\r\n\r\n<html>body</html>";
// The body is 6 + 4 + 7 = 17 bytes.
const std::string pageSized =
    "HTTP/1.0 200 OK\r\nServer: Velmoray/0.119D\r\nConnection: close\r\nContent-Length: 17\r\n\r\n<html>body</html>";

}  // namespace

TEST(SizedAnswer, AWholeAnswerInTheBufferTellsItsBodyLength)
{
    // With the 19-byte head this makes cap - 81 bytes. The case that adds 80 more leaves one byte
    // free, too little for the length line.
    const std::string bigBody(size_t(cap) - 100, 'b');
    const std::string bigHead = "HTTP/1.0 200 OK\r\n\r\n";
    struct Case {
        const char* what;
        bool withLength;
        // Each piece is one write; the split at 60 parts the first \r from its \n in the blank
        // line's \r\n\r\n.
        std::vector<std::string> pieces;
        std::string sent;
    } cases[] = {
        {"a page", true, {page}, pageSized},
        {"a page written in pieces, the head's end split", true, {page.substr(0, 60), page.substr(60)}, pageSized},
        {"a redirect has an empty body", true, {"HTTP/1.0 302 Found\r\nLocation: /\r\n\r\n"},
         "HTTP/1.0 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"},
        {"a head with a length of its own keeps it", true,
         {"HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\nabc"}, "HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\nabc"},
        {"not asked for", false, {page}, page},
        {"no head end: sent as written", true, {"HTTP/1.0 200 OK\r\nX: y\r\n"}, "HTTP/1.0 200 OK\r\nX: y\r\n"},
        {"nothing written", true, {}, ""},
        {"no room left for the line", true, {bigHead + bigBody + std::string(80, 'c')},
         bigHead + bigBody + std::string(80, 'c')},
        {"the most that still takes it", true, {bigHead + bigBody},
         "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody},
    };
    for (const Case& c : cases) {
        Recording out;
        {
            SizedAnswer answer(&out, c.withLength);
            for (const std::string& p : c.pieces) answer.write(p.data(), int32_t(p.size()));
            answer.finish();
            EXPECT_EQ(out.joined(), c.sent) << c.what;
            // Head, added line and body must leave together.
            EXPECT_LE(out.writes.size(), 1u) << c.what;
        }
        // The answer is destroyed by now, and its destructor must not send anything again.
        EXPECT_EQ(out.joined(), c.sent) << c.what << " (nothing more at the end)";
    }
}

TEST(SizedAnswer, AnAnswerLargerThanTheBufferGoesOutAsWrittenWithoutALength)
{
    std::string answer = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + std::string(size_t(cap) * 2 + 5, 'x');
    Recording out;
    SizedAnswer sized(&out, true);
    sized.write(answer.data(), int32_t(answer.size()));
    sized.finish();
    EXPECT_EQ(out.joined(), answer);
}
