/*
 * Inserts a body length into a buffered HTTP answer just before sending it. This works only while
 * nothing has spilled, since the head must still be in the buffer. In other cases the bytes go out
 * unchanged.
 */
#include "formats/SizedAnswer.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// Whether a line of the head (text up to and including its last line's end) is a length line.
bool hasLengthLine(std::string_view head)
{
    static constexpr char name[] = "Content-Length:";
    const size_t nameLength = sizeof name - 1;
    for (size_t at = 0; at < head.size();) {
        if (head.size() - at >= nameLength && strncasecmp(head.data() + at, name, nameLength) == 0) return true;
        const size_t end = head.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

}  // namespace

void SizedAnswer::finish()
{
    if (sized && !spilled()) {
        const std::string_view held(buffer.data(), size_t(used));
        const size_t headEnd = held.find("\r\n\r\n");
        if (headEnd != std::string_view::npos) {
            const size_t lineAt = headEnd + 2;  // after the last header line's end
            char line[48];
            // For "HTTP/1.1 200 OK", an empty line and "hi", headEnd is 15, lineAt 17 and the
            // length 21 - 19 = 2.
            const int length = std::snprintf(line, sizeof line, "Content-Length: %d\r\n", int(held.size() - (headEnd + 4)));
            if (length > 0 && used + length <= capacity && !hasLengthLine(held.substr(0, lineAt))) {
                // The ranges overlap, hence memmove; the tail must move before the line is copied
                // into the gap.
                std::memmove(buffer.data() + lineAt + length, buffer.data() + lineAt, held.size() - lineAt);
                std::memcpy(buffer.data() + lineAt, line, size_t(length));
                used += length;
            }
        }
    }
    flush();
}
