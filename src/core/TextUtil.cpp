/*
 * Implements the text helpers on plain C strings. Copies funnel through copyCut, which does the
 * bounding and terminating, and cmpQueryArg builds on getQueryArg. Searches return pointers into
 * the caller's text, so a result is good only as long as that text; base64Encode alone allocates.
 */
#include "core/TextUtil.h"

#include <cstdint>
#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

void copyCut(char* out, size_t outSize, const char* from, size_t length)
{
    if (outSize == 0) return;
    if (length > outSize - 1) length = outSize - 1;
    // memmove because the ranges may overlap; the length test lets a null from through when there
    // is nothing to copy.
    if (length) memmove(out, from, length);
    out[length] = 0;
}

void copyText(char* out, size_t outSize, const char* text)
{
    if (outSize == 0) return;
    // strnlen stops at what fits, so a long text is not scanned to its end.
    copyCut(out, outSize, text, text ? strnlen(text, outSize - 1) : 0);
}

char* trimBlanks(char* text)
{
    if (!text) return text;
    while (isBlank(*text)) ++text;
    size_t n = strlen(text);
    while (n > 0 && isBlank(text[n - 1])) text[--n] = 0;
    // May lie past the pointer passed in, so an owner must keep the original to free the buffer.
    return text;
}

const char* findNoCase(const char* text, const char* word)
{
    if (!text || !word || !*text || !*word) return nullptr;
    // Headers are matched against a dozen names each; finding the candidates
    // for the first letter with memchr keeps the scan from comparing every byte.
    const size_t textLength = strlen(text), wordLength = strlen(word);
    if (wordLength > textLength) return nullptr;
    const char lower = asciiLower(word[0]);
    const char upper = (lower >= 'a' && lower <= 'z') ? char(lower - 'a' + 'A') : lower;
    // Starts beyond this are not tried, so comparing wordLength characters stays inside text.
    const char* const last = text + (textLength - wordLength);  // the last start the word fits at
    const char* nextLower = text;
    // A first character without case, such as a digit, needs one scan only; null switches the
    // second off.
    const char* nextUpper = lower == upper ? nullptr : text;
    for (;;) {
        // The next position of either case of the first letter, at or after the last one tried.
        if (nextLower) nextLower = static_cast<const char*>(memchr(nextLower, lower, size_t(last - nextLower) + 1));
        if (nextUpper) nextUpper = static_cast<const char*>(memchr(nextUpper, upper, size_t(last - nextUpper) + 1));
        // Takes the earlier of the two candidates, so the match returned is the first in text. For
        // "xHost" and "host" there is no 'h', and 'H' at offset 1 wins.
        const char* start = !nextUpper || (nextLower && nextLower < nextUpper) ? nextLower : nextUpper;
        if (!start) return nullptr;
        size_t i = 1;
        while (i < wordLength && asciiLower(start[i]) == asciiLower(word[i])) ++i;
        if (i == wordLength) return start;
        // Must come before the step below: with start short of last, the stepped pointer is at
        // most last and the memchr length stays at least 1.
        if (start == last) return nullptr;
        // Only the candidate just tried moves on; the other is still untested and is found again
        // at once.
        if (start == nextLower) ++nextLower;
        else ++nextUpper;
    }
}

const char* getQueryArg(const char* text, const char* word)
{
    if (!text || !word) return nullptr;
    const char* found = strstr(text, word);
    return found ? found + strlen(word) : nullptr;
}

bool hasQueryText(const char* text, const char* word)
{
    return text && word && strstr(text, word) != nullptr;
}

bool cmpQueryArg(const char* text, const char* key, const char* value)
{
    // An empty value would otherwise match after any key, since comparing 0 characters gives
    // equality.
    if (!value || !*value) return false;
    const char* after = getQueryArg(text, key);
    // The comparison starts right behind key, so key has to include its "=": "cmd=" with "stop"
    // matches "a=1&cmd=stop".
    return after && strncmp(after, value, strlen(value)) == 0;
}

std::unique_ptr<char[]> base64Encode(const char* text)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!text) text = "";
    size_t length = strlen(text);
    // Room for the padded groups and the NUL: 4 input bytes give 16 / 3 + 4 = 9, exactly 8
    // characters and the terminator.
    auto out = std::make_unique<char[]>(base64Capacity(length));
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    char* o = out.get();
    for (size_t i = 0; i < length; i += 3) {
        size_t left = length - i;
        // Packs up to three bytes into 24 bits, read out below six at a time; absent bytes count
        // as 0 and become "=". "A" (65) gives indexes 16 and 16, so "QQ==".
        uint32_t group = uint32_t(in[i]) << 16;
        if (left > 1) group |= uint32_t(in[i + 1]) << 8;
        if (left > 2) group |= in[i + 2];
        *o++ = alphabet[(group >> 18) & 63];
        *o++ = alphabet[(group >> 12) & 63];
        *o++ = left > 1 ? alphabet[(group >> 6) & 63] : '=';
        *o++ = left > 2 ? alphabet[group & 63] : '=';
    }
    *o = 0;
    return out;
}
