#pragma once
// Small helpers on NUL-terminated texts: bounded copies, trimming, hex digits,
// case-insensitive search, the query-string tests of the admin handler, and
// base64 encoding.

#include <cstddef>
#include <memory>

// Copies the first length bytes of from (or fewer, to fit) into out and
// terminates it; nothing at all for an outSize of 0. from and out may overlap.
void copyCut(char* out, size_t outSize, const char* from, size_t length);

// The whole of text, cut to fit out; a null text copies as empty.
void copyText(char* out, size_t outSize, const char* text);
template <size_t N>
void copyText(char (&out)[N], const char* text)
{
    copyText(out, N, text);
}

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Skips leading spaces and tabs, removes trailing ones in place, and returns
// the first non-blank position.
char* trimBlanks(char* text);

// First occurrence of word in text, ASCII letters compared without case; null
// for an empty (or null) text or word.
const char* findNoCase(const char* text, const char* word);

// The position just after the first occurrence of word (exact case), or null.
const char* getQueryArg(const char* text, const char* word);

// Whether word occurs in text (exact case); false for a null text.
bool hasQueryText(const char* text, const char* word);

// Whether key occurs in text and the characters after its first occurrence
// begin with value; false for a null text or an empty value.
bool cmpQueryArg(const char* text, const char* key, const char* value);

// Standard base64 with "=" padding and no line breaks, in a new NUL-terminated
// text of base64Capacity(strlen(text)) bytes.
std::unique_ptr<char[]> base64Encode(const char* text);
constexpr size_t base64Capacity(size_t length) { return (4 * length) / 3 + 4; }
