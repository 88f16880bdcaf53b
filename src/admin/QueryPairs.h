#pragma once
// The name=value pairs of an admin query, walked in order; names and values
// longer than their buffers are cut.

#include <cstddef>
#include <cstring>

#include "core/FixedString.h"
#include "formats/QueryArgs.h"

inline constexpr size_t queryNameCapacity = 256;
inline constexpr size_t queryValueCapacity = 512;

template <size_t ValueCapacity = queryValueCapacity>
class QueryPairs {
public:
    explicit QueryPairs(const char* query) : rest(query) {}

    bool next()
    {
        rest = nextQueryArg(rest, name, value);
        return rest != nullptr;
    }
    bool is(const char* wanted) const { return std::strcmp(name, wanted) == 0; }

    char name[queryNameCapacity];
    char value[ValueCapacity];

private:
    const char* rest;
};

// A value that arrives URL-encoded, as plain text (at most one FixedString).
inline FixedString decoded(const char* value)
{
    FixedString text(value, StringKind::Url);
    text.recode(StringKind::Plain);
    return text;
}
