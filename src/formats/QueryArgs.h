#pragma once
// Argument strings: name=value pairs joined by "&", as in the admin query strings.
// Values are returned as they stand; callers URL-decode them where needed.

#include <cstddef>
#include <cstdint>

// Copies the next pair into name and value (each cut to its capacity and
// NUL-terminated) and returns the text after what was consumed, or null when
// text is null or empty.
const char* nextQueryArg(const char* text, char* name, size_t nameSize, char* value, size_t valueSize);

template <size_t N, size_t V>
const char* nextQueryArg(const char* text, char (&name)[N], char (&value)[V])
{
    return nextQueryArg(text, name, N, value, V);
}

// Whether the first pair named exactly name has exactly that value (so a
// pair such as "proxypass" never stands in for "pass"). An empty expected
// value never matches.
bool queryArgEquals(const char* query, const char* name, const char* expected);

// True exactly when value is "1".
bool queryArgBool(const char* value);

// Value as a decimal number (see textToInt).
int32_t queryArgInt(const char* value);

// Leading blanks, an optional sign, then digits up to the first non-digit; 0 when
// there are no digits or text is null. Values beyond the 32-bit range are clamped.
int32_t textToInt(const char* text);
