/*
 * Steps through name=value pairs and compares or converts their values. Feeding each returned
 * pointer back in until null visits the pairs in order, so that pointer is the only state. Numbers
 * go through one clamping conversion.
 */
#include "formats/QueryArgs.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Copies from text up to stop (consumed) or the end; extra characters are dropped.
const char* copyUntil(const char* text, char stop, char* out, size_t outSize)
{
    size_t stored = 0;
    while (*text && *text != stop) {
        // One byte stays free for the NUL: a size of 4 stores three characters, while text still
        // moves past the rest.
        if (stored + 1 < outSize) out[stored++] = *text;
        ++text;
    }
    if (outSize > 0) out[stored] = 0;
    if (*text == stop) ++text;
    return text;
}

}  // namespace

const char* nextQueryArg(const char* text, char* name, size_t nameSize, char* value, size_t valueSize)
{
    if (!text || !*text) return nullptr;
    text = copyUntil(text, '=', name, nameSize);
    return copyUntil(text, '&', value, valueSize);
}

bool queryArgBool(const char* value) { return value && std::strcmp(value, "1") == 0; }

int32_t queryArgInt(const char* value) { return textToInt(value); }

int32_t textToInt(const char* text)
{
    if (!text) return 0;
    long v = std::strtol(text, nullptr, 10);
    // Clamping has to come before the cast: 3000000000 gives 2147483647 instead of a negative
    // number.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

bool queryArgEquals(const char* query, const char* name, const char* expected)
{
    if (!expected || !expected[0]) return false;
    char pairName[256];
    char value[512];
    for (const char* rest = query; (rest = nextQueryArg(rest, pairName, value));)
        if (std::strcmp(pairName, name) == 0) return std::strcmp(value, expected) == 0;
    return false;
}
