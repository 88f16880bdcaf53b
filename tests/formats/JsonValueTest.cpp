// The JSON reader of the settings interface: what it takes, what it refuses
// and says why, and what the writer writes it reads back.

#include <gtest/gtest.h>

#include <string>

#include "formats/JsonValue.h"
#include "formats/JsonWriter.h"

namespace {

TEST(JsonValue, ReadsEveryKindOfValue)
{
    JsonValue v;
    std::string why;
    // The raw string keeps every backslash, so the reader itself has to decode the escapes; it
    // must also accept the blanks around the object.
    ASSERT_TRUE(JsonValue::parse(
        R"( {"n": -12, "f": 1.5e3, "t": true, "no": false, "z": null, "s": "a\"b\\c\/d\n\u00e9\ud83c\udfb5",
             "list": [1, [2], {}], "o": {"inner": "x"}, "n": 7} )",
        v, why))
        << why;
    ASSERT_EQ(v.type, JsonValue::Type::object);
    // Both members named n stay in the list, so eight names make nine members.
    ASSERT_EQ(v.members.size(), 9u);
    long long n = 0;
    ASSERT_TRUE(v.member("n")->integer(n));
    EXPECT_EQ(n, -12) << "the first of two members of one name";
    EXPECT_FALSE(v.member("f")->integer(n)) << "1.5e3 is no whole number as written";
    EXPECT_EQ(v.member("f")->text, "1.5e3");
    EXPECT_TRUE(v.member("t")->flag);
    EXPECT_EQ(v.member("no")->type, JsonValue::Type::boolean);
    EXPECT_FALSE(v.member("no")->flag);
    EXPECT_EQ(v.member("z")->type, JsonValue::Type::null);
    EXPECT_EQ(v.member("s")->text, "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x8E\xB5");
    ASSERT_EQ(v.member("list")->items.size(), 3u);
    EXPECT_EQ(v.member("list")->items[1].items[0].text, "2");
    EXPECT_EQ(v.member("list")->items[2].type, JsonValue::Type::object);
    EXPECT_EQ(v.member("o")->member("inner")->text, "x");
    EXPECT_EQ(v.member("missing"), nullptr);

    JsonValue big;
    // Twenty nines are valid JSON, so parsing succeeds; only the conversion fails, as long long
    // ends near 9.2e18.
    ASSERT_TRUE(JsonValue::parse("99999999999999999999", big, why));
    EXPECT_FALSE(big.integer(n)) << "beyond long long";
}

TEST(JsonValue, RefusesWhatIsNotJsonAndSaysWhere)
{
    // Positions count bytes from 0. Blanks are skipped before an error is placed: in {"a" 1} the
    // blank is at 4, the error at 5. For a bad byte inside a string the position is one past it:
    // the tab sits at 4 and is reported at 5.
    const struct {
        // Owns its text because the nested case is built at run time; a const char* would point
        // into a destroyed temporary.
        std::string text;
        const char* why;
    } cases[] = {
        {"", "expected a value at 0"},
        {"{", "expected a member name at 1"},
        {"{\"a\" 1}", "expected ':' at 5"},
        {"{\"a\": 1,}", "expected a member name at 8"},
        {"[1 2]", "expected ',' or ']' at 3"},
        {"{\"a\": 1} x", "text after the value at 9"},
        {"\"open", "an unterminated string at 5"},
        {"\"tab\there\"", "a control character in a string at 5"},
        {"\"\\x\"", "an unknown escape in a string at 3"},
        {"\"\\ud800\"", "a lone surrogate in a string at 7"},
        {"\"\\u12g4\"", "expected four hexadecimal digits at 6"},
        {"01", "text after the value at 1"},
        {"-", "expected a digit at 1"},
        {"1.", "expected a digit at 2"},
        {"tru", "expected a value at 0"},
        {std::string(JsonValue::maxDepth + 1, '[') + std::string(JsonValue::maxDepth + 1, ']'), "nested too deep at 16"},
    };
    for (const auto& c : cases) {
        JsonValue v;
        std::string why;
        EXPECT_FALSE(JsonValue::parse(c.text, v, why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
    JsonValue deepest;
    std::string why;
    // Exactly maxDepth levels must pass, which ties the refusal above to the one extra level.
    EXPECT_TRUE(JsonValue::parse(std::string(JsonValue::maxDepth, '[') + std::string(JsonValue::maxDepth, ']'),
                                 deepest, why))
        << why;
}

TEST(JsonValue, ReadsBackWhatTheWriterWrites)
{
    JsonWriter w;
    w.openObject(nullptr);
    // The reader refuses a raw control character in a string, so \x01 survives only if the writer
    // escapes it.
    w.text("quote", "say \"hi\"\\\n\x01");
    w.number("n", -4);
    w.boolean("yes", true);
    w.openArray("items");
    w.text(nullptr, "one");
    w.number(nullptr, 2);
    // The first close ends the array, the second the root object.
    w.close();
    w.close();
    JsonValue v;
    std::string why;
    ASSERT_TRUE(JsonValue::parse(w.take(), v, why)) << why;
    EXPECT_EQ(v.member("quote")->text, "say \"hi\"\\\n\x01");
    EXPECT_EQ(v.member("n")->text, "-4");
    EXPECT_TRUE(v.member("yes")->flag);
    ASSERT_EQ(v.member("items")->items.size(), 2u);
    EXPECT_EQ(v.member("items")->items[0].text, "one");
}

}  // namespace
