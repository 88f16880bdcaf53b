/*
 * Builds JSON text by appending to one string. Two stacks move together, one entry for each open
 * container: the closing character it needs and whether it is still empty. Everything written goes
 * through key first, which places the commas.
 */
#include "formats/JsonWriter.h"

#include <cstdio>

// Each close must pair with an earlier open, as back and pop_back need an entry.
void JsonWriter::close()
{
    out += closers.back();
    closers.pop_back();
    empty.pop_back();
}

void JsonWriter::number(const char* name, long long value)
{
    key(name);
    // The longest value, -9223372036854775808, takes 20 characters and the ending zero.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", value);
    out += digits;
}

void JsonWriter::boolean(const char* name, bool value)
{
    key(name);
    out += value ? "true" : "false";
}

void JsonWriter::text(const char* name, std::string_view value)
{
    key(name);
    quoted(value);
}

void JsonWriter::open(const char* name, char opener)
{
    key(name);
    out += opener;
    closers.push_back(opener == '{' ? '}' : ']');
    empty.push_back(true);
}

// The first entry of a container gets no comma and marks it as not empty; each later one gets a
// comma before it. A null name writes no key, as array items need.
void JsonWriter::key(const char* name)
{
    if (!empty.empty()) {
        if (!empty.back()) out += ',';
        empty.back() = false;
    }
    if (name) {
        quoted(name);
        out += ':';
    }
}

void JsonWriter::quoted(std::string_view value)
{
    out += '"';
    for (char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}
