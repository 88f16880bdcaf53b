/*
 * Reads a connection line by line into one buffer, which the tests and value parsers then look at.
 * Each read overwrites that buffer, so value and whatever was found in the line hold only until
 * the next one. A caller loops on readHeader until it gives false, and handles each header before
 * asking for the next.
 */
#include "formats/HttpStream.h"

#include <cstring>

#include "core/Exceptions.h"
#include "core/FixedString.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/TextUtil.h"
#include "formats/HttpVocabulary.h"
#include "formats/RequestNotes.h"
#include "formats/QueryArgs.h"

bool HttpStream::readHeader()
{
    int32_t length = readLine(line, lineSize);
    if (!line[0]) {
        value = nullptr;
        // The limits count per header block, so a further one on this connection starts from 0.
        headerLines = headerBytes = 0;
        // The request is in: what follows (a stream, a body) has no deadline.
        if (auto* sock = dynamic_cast<Socket*>(inner)) sock->setReadDeadline(0);
        return false;
    }
    headerBytes += length;
    if (++headerLines > maxHeaderLines || headerBytes > maxHeaderBytes)
        throw HTTPException(httpStatusHeadersTooLarge, 431);
    value = std::strchr(line, ':');
    if (value) {
        ++value;
        while (*value == ' ') ++value;
    }
    noteRequestHeaderLine(line);
    return true;
}

int32_t HttpStream::readStatusCode()
{
    readLine(line, lineSize);
    value = nullptr;  // the line it pointed into is gone
    // "HTTP/1.0 404 Not Found" gives 404 and leaves "HTTP/1.0 404" in line, which is what
    // expectStatus logs. A line without a space gives 0.
    char* p = std::strchr(line, ' ');
    if (!p) return 0;
    while (*p == ' ') ++p;
    char* word = p;
    while (*p && *p != ' ') ++p;
    *p = 0;
    return textToInt(word);
}

bool HttpStream::expectStatus(int32_t expected)
{
    if (readStatusCode() != expected) {
        logErrorMessage("Unexpected HTTP: %s", line);
        throw StreamException("Unexpected HTTP response");
    }
    return true;
}

bool HttpStream::lineHasHeader(const char* name) const { return findNoCase(line, name) != nullptr; }

bool HttpStream::lineStartsWith(const char* prefix) const
{
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

int32_t HttpStream::headerInt() const { return value ? textToInt(value) : 0; }

void HttpStream::getBasicAuth(char* user, size_t userSize, char* password, size_t passwordSize) const
{
    // Each early return leaves user and password untouched, so the caller must set them
    // beforehand.
    if (!value) return;
    const char* p = findNoCase(value, "Basic");
    if (!p) return;
    p = std::strchr(p, ' ');
    if (!p) return;
    ++p;

    char encoded[FixedString::capacity + 1];
    copyCut(encoded, sizeof encoded, p, std::strlen(p));
    FixedString credentials(encoded, StringKind::Base64);
    credentials.recode(StringKind::Plain);
    const char* text = credentials.text();
    // Only the first colon splits: "joe:a:b" gives user "joe" and password "a:b".
    const char* colon = std::strchr(text, ':');
    if (!colon) return;
    copyCut(user, userSize, text, size_t(colon - text));
    copyCut(password, passwordSize, colon + 1, std::strlen(colon + 1));
}
