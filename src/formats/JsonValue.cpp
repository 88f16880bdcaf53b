/*
 * Parses JSON text by recursive descent into a tree of JsonValue nodes. The reader moves one
 * position through the text; each method starts at that position, moves past what it accepts and
 * returns false on the first error, which ends the whole parse. Containers call back into value
 * for what they hold, one level deeper each time. Numbers are only checked for their form here and
 * converted later, when integer is called.
 */
#include "formats/JsonValue.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Holds a view and not a copy, so the text must outlive the reader. The position never passes the
// end of the text, which the substr calls rely on.
class Reader {
public:
    explicit Reader(std::string_view text) : s(text) {}

    bool document(JsonValue& out)
    {
        blanks();
        if (!value(out, 0)) return false;
        blanks();
        // "1 2" is refused here: the first value is read, and the 2 is reported as text after the
        // value at 2.
        return at == s.size() || fail("text after the value");
    }

    std::string why;

private:
    // Returns false so that callers can fail and return in one statement. The position is where
    // the reader stands, which may be just past the bad character, as strings and hex digits step
    // on before they test.
    bool fail(const char* what)
    {
        why = std::string(what) + " at " + std::to_string(at);
        return false;
    }
    void blanks()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }
    // Moves on only when the whole word matches, so a failed try leaves the position for the next
    // one. It does not look at what follows: in "nullx" the x is left for the caller to refuse.
    bool word(std::string_view w)
    {
        if (s.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    }

    bool value(JsonValue& out, int depth)
    {
        // Bounds the recursion. The outermost value has depth 0 and depth 16 is refused, so
        // sixteen nested arrays pass if the innermost is empty, but a number inside it fails.
        if (depth >= JsonValue::maxDepth) return fail("nested too deep");
        if (at >= s.size()) return fail("expected a value");
        const char c = s[at];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.type = JsonValue::Type::string;
            // The string is appended to out.text, so out must come in fresh; parse, object and
            // array all pass a new value.
            return string(out.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        if (word("true")) {
            out.type = JsonValue::Type::boolean;
            out.flag = true;
            return true;
        }
        if (word("false")) {
            out.type = JsonValue::Type::boolean;
            out.flag = false;
            return true;
        }
        if (word("null")) {
            out.type = JsonValue::Type::null;
            return true;
        }
        return fail("expected a value");
    }

    bool object(JsonValue& out, int depth)
    {
        out.type = JsonValue::Type::object;
        ++at;  // '{'
        blanks();
        if (at < s.size() && s[at] == '}') {
            ++at;
            return true;
        }
        for (;;) {
            // After a comma the loop insists on another name, so {"a":1,} fails with "expected a
            // member name".
            blanks();
            if (at >= s.size() || s[at] != '"') return fail("expected a member name");
            std::string name;
            if (!string(name)) return false;
            blanks();
            if (at >= s.size() || s[at] != ':') return fail("expected ':'");
            ++at;
            blanks();
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            // Names are not compared with earlier ones: a name given twice is stored twice.
            out.members.push_back({std::move(name), std::move(member)});
            blanks();
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            if (at < s.size() && s[at] == '}') {
                ++at;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(JsonValue& out, int depth)
    {
        out.type = JsonValue::Type::array;
        ++at;  // '['
        blanks();
        if (at < s.size() && s[at] == ']') {
            ++at;
            return true;
        }
        for (;;) {
            blanks();
            JsonValue item;
            // As in object, a comma must be followed by something: "[1,]" fails with "expected a
            // value at 3".
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            blanks();
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            if (at < s.size() && s[at] == ']') {
                ++at;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    bool number(JsonValue& out)
    {
        const size_t start = at;
        if (s[at] == '-') ++at;
        // Tells whether it passed at least one digit, which is how "-", "1." and "1e" are refused.
        auto digits = [&] {
            const size_t from = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            return at > from;
        };
        // A leading 0 stands alone. In "012" the number ends after the 0, and the caller then
        // fails on the 1.
        if (at < s.size() && s[at] == '0') {
            ++at;
        } else if (!digits()) {
            return fail("expected a digit");
        }
        if (at < s.size() && s[at] == '.') {
            ++at;
            if (!digits()) return fail("expected a digit");
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            if (!digits()) return fail("expected a digit");
        }
        out.type = JsonValue::Type::number;
        out.text = std::string(s.substr(start, at - start));
        return true;
    }

    // Writes a code point as one to four bytes, the lead byte giving the length and each later
    // byte carrying six bits. 0x20AC becomes E2 82 AC.
    static void putUtf8(std::string& out, unsigned long cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(unsigned long& out)
    {
        // Checked once for all four digits, so the loop can index without a test of its own.
        if (at + 4 > s.size()) return fail("expected four hexadecimal digits");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s[at++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') out |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= unsigned(c - 'A' + 10);
            else return fail("expected four hexadecimal digits");
        }
        return true;
    }

    bool string(std::string& out)
    {
        ++at;  // '"'
        while (at < s.size()) {
            const char c = s[at++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes of 0x80 and up would be negative and
            // count as control characters. They are copied unchanged below.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A text that ends right after a backslash leaves the loop and is reported as
            // unterminated.
            if (at >= s.size()) break;
            const char e = s[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned long cp = 0;
                if (!hex4(cp)) return false;
                // Code points above 0xFFFF come as two escapes, and the second must follow at
                // once. For D83D and DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600. A failure
                // inside hex4 for the second half is reported as a lone surrogate, since the later
                // fail replaces why.
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned long low = 0;
                    if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return fail("a lone surrogate in a string");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("a lone surrogate in a string");
                }
                putUtf8(out, cp);
                break;
            }
            default:
                return fail("an unknown escape in a string");
            }
        }
        return fail("an unterminated string");
    }

    std::string_view s;
    size_t at = 0;
};

}  // namespace

bool JsonValue::parse(std::string_view text, JsonValue& out, std::string& why)
{
    // Clears what a reused out held before. After a failure out may be partly filled, so only a
    // true result makes it usable; why is written only on failure.
    out = JsonValue{};
    Reader reader(text);
    if (reader.document(out)) return true;
    why = reader.why;
    return false;
}

// The pointer leads into this value's own members and holds only while they are unchanged. A value
// that is not an object has no members and gives null.
const JsonValue* JsonValue::member(std::string_view name) const
{
    for (const auto& [n, v] : members)
        if (n == name) return &v;
    return nullptr;
}

bool JsonValue::integer(long long& out) const
{
    // Goes by the spelling and not the amount: "1.0" and "1e3" are refused although they are
    // whole.
    if (type != Type::number || text.find_first_of(".eE") != std::string::npos) return false;
    // strtoll sets errno only on an error, so an old ERANGE would otherwise be taken for this
    // number's. 9223372036854775808, one above the largest, fails this way and leaves out as it
    // was.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end) return false;
    out = v;
    return true;
}
