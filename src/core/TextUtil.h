#pragma once
// Small helpers on NUL-terminated texts: trimming, case-insensitive search, the
// query-string tests of the admin handler, and base64 encoding.

#include <cstddef>
#include <memory>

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
