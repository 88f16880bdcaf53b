#pragma once
// A JSON document read into a small tree (RFC 8259): objects keep their
// members in order, strings are UTF-8, numbers keep the text they were written
// as. For requests of the admin interface, so the reader is bounded: a
// document nests at most maxDepth deep.

#include <string>
#include <string_view>
#include <vector>

class JsonValue {
public:
    enum class Type { null, boolean, number, string, array, object };
    static constexpr int maxDepth = 16;

    // The whole text as one value (blanks around it allowed); false with why
    // ("expected ':' at 12") when it is not JSON.
    static bool parse(std::string_view text, JsonValue& out, std::string& why);

    Type type = Type::null;
    bool flag = false;       // boolean
    std::string text;        // string; number: as written
    struct Member;
    std::vector<JsonValue> items;  // array
    std::vector<Member> members;   // object, in order

    // The member of that name, or null (the first, if it is named twice).
    const JsonValue* member(std::string_view name) const;
    // A number written as a whole one (no fraction or exponent) that fits in
    // long long, into out; false otherwise.
    bool integer(long long& out) const;
};

// Declared after the class: a pair of a name and a JsonValue would need the
// value's type whole where the class is still being declared.
struct JsonValue::Member {
    std::string name;
    JsonValue value;
};
