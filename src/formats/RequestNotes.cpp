/*
 * Keeps a masked first line and two headers of a request for logging. A scope object sets a
 * per-thread pointer to the notes, and header lines reported on that thread land there until the
 * scope ends. The shortened target is cut from the line already masked.
 */
#include "formats/RequestNotes.h"

#include <strings.h>

#include <cstring>

#include "core/TextUtil.h"

namespace {

// Not owned: the notes must outlive the scope that set this. While it is null, header lines are
// ignored.
thread_local RequestNotes* noted = nullptr;

// Copies the header's value (after the colon, leading blanks skipped) when
// the line is that header.
bool takeHeader(const char* line, const char* name, char* out, size_t outSize)
{
    const size_t length = std::strlen(name);
    // A full match of the name proves line has at least length characters, so reading line[length]
    // stays inside the text.
    if (strncasecmp(line, name, length) != 0 || line[length] != ':') return false;
    const char* value = line + length + 1;
    while (*value == ' ' || *value == '\t') ++value;
    copyText(out, outSize, value);
    return true;
}

bool isSecretArgument(const char* name, size_t length)
{
    // The name is not NUL-terminated here, so the bound on i keeps the comparison within its
    // length.
    for (size_t i = 0; i + 4 <= length; ++i)
        if (strncasecmp(name + i, "pass", 4) == 0) return true;
    return false;
}

}  // namespace

void RequestNotes::clear()
{
    line[0] = agent[0] = referer[0] = 0;
    http = false;
}

void RequestNotes::noteFirstLine(const char* firstLine, bool isHttp)
{
    http = isHttp;
    size_t out = 0;
    auto put = [&](char c) {
        if (out + 1 < sizeof line) line[out++] = c;
    };
    const char* p = firstLine;
    // Up to the query, as it stands.
    while (*p && *p != '?') put(*p++);
    if (*p == '?') {
        put(*p++);
        // The arguments, up to the blank before the protocol.
        while (*p && *p != ' ') {
            // Points into the source, not the copy, so the name is tested whole even when line is
            // already full. "GET /?pass=ab&x=1 HTTP/1.0" is kept as "GET /?pass=*** &x=1 HTTP/1.0"
            // without the blank after the stars.
            const char* name = p;
            while (*p && *p != '=' && *p != '&' && *p != ' ') put(*p++);
            const bool secret = isSecretArgument(name, size_t(p - name));
            if (*p == '=') {
                put(*p++);
                if (secret) {
                    while (*p && *p != '&' && *p != ' ') ++p;
                    for (char c : {'*', '*', '*'}) put(c);
                } else {
                    while (*p && *p != '&' && *p != ' ') put(*p++);
                }
            }
            if (*p == '&') put(*p++);
        }
        while (*p) put(*p++);
    }
    line[out] = 0;
}

void RequestNotes::noteHeader(const char* headerLine)
{
    if (!takeHeader(headerLine, "User-Agent", agent, sizeof agent)) takeHeader(headerLine, "Referer", referer, sizeof referer);
}

void RequestNotes::target(char* out, size_t outSize) const
{
    // Whichever comes first ends the target: "GET /a HTTP/1.0" has no "?", so the protocol cuts it
    // at 6.
    size_t length = std::strcspn(line, "?");
    if (const char* protocol = findNoCase(line, " HTTP/"); protocol && size_t(protocol - line) < length)
        length = size_t(protocol - line);
    copyCut(out, outSize, line, length);
}

NotedRequestHeaders::NotedRequestHeaders(RequestNotes& notes) { noted = &notes; }

NotedRequestHeaders::~NotedRequestHeaders() { noted = nullptr; }

void noteRequestHeaderLine(const char* headerLine)
{
    if (noted) noted->noteHeader(headerLine);
}
