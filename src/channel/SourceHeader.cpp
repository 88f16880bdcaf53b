/*
 * Maps one HTTP header line per call onto a channel description. The reader is const here, so the
 * caller moves it from line to line; the description builds up over the calls, and a later line of
 * the same kind overwrites an earlier one. Text fields are stored as Plain, just as the value
 * stands on the line.
 */
#include "channel/SourceHeader.h"

#include <cstring>

#include "channel/ChannelInfo.h"
#include "core/TextUtil.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"

namespace {

bool hasAny(const HttpStream& http, const char* a, const char* b, const char* c = nullptr)
{
    return http.lineHasHeader(a) || http.lineHasHeader(b) || (c && http.lineHasHeader(c));
}

bool valueHas(const char* value, const char* word) { return findNoCase(value, word) != nullptr; }

// Copies at most size - 1 bytes and ends them with a NUL: with size 8, a 10-byte text keeps its
// first 7. A null password or a zero size does nothing, which lets callers leave both arguments
// out.
void setPassword(char* password, size_t size, const char* text)
{
    if (!password || size == 0) return;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(password, text, n);
    password[n] = 0;
}

}  // namespace

void readSourceHeader(const HttpStream& http, ChannelInfo& info, char* password, size_t passwordSize)
{
    const char* value = http.headerValue();
    // Without a value the description stays as it was.
    if (!value) return;

    // The first name found decides, so a line naming several takes the earliest.
    if (hasAny(http, "x-audiocast-name", "icy-name", "ice-name")) {
        info.name.set(value, StringKind::Plain);
    } else if (hasAny(http, "x-audiocast-url", "icy-url", "ice-url")) {
        info.url.set(value, StringKind::Plain);
    } else if (hasAny(http, "x-audiocast-bitrate", "ice-bitrate")) {
        info.bitrate = textToInt(value);
    } else if (hasAny(http, "x-audiocast-genre", "ice-genre")) {
        info.genre.set(value, StringKind::Plain);
    } else if (hasAny(http, "x-audiocast-description", "ice-description")) {
        info.desc.set(value, StringKind::Plain);
    } else if (http.lineHasHeader("icy-br")) {
        info.bitrate = textToInt(value);
    } else if (http.lineHasHeader("icy-genre")) {
        info.genre.set(value, StringKind::Plain);
    } else if (http.lineHasHeader("Authorization")) {
        // The password is written only when the credentials hold a ":".
        char user[64] = {};
        // The user name only needs somewhere to go; it is dropped on return.
        if (password && passwordSize > 0) http.getBasicAuth(user, sizeof user, password, passwordSize);
    } else if (http.lineHasHeader("x-velmoray-channelid:")) {
        info.id.fromText(value);
    } else if (http.lineHasHeader("ice-password")) {
        // A value of 64 bytes or more is ignored whole rather than cut.
        if (std::strlen(value) < 64) setPassword(password, passwordSize, value);
    } else if (http.lineHasHeader("content-type")) {
        // The first matching group wins; a value that matches none leaves contentType unchanged.
        if (valueHas(value, mimeOgg) || valueHas(value, mimeXOgg) || valueHas(value, mimeAudioOgg))
            info.contentType = ContentType::OGG;
        else if (valueHas(value, mimeMp3) || valueHas(value, mimeXMp3))
            info.contentType = ContentType::MP3;
        else if (valueHas(value, mimeNsv))
            info.contentType = ContentType::NSV;
        else if (valueHas(value, mimeBinary))
            info.contentType = ContentType::RAW;
    }
}
