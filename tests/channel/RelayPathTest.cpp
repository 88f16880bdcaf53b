/*
 * Checks how a relay path is read from text and written back, and what ends or limits it: junk,
 * short or zero identifiers, a full path and a small buffer. The helpers turn small numbers into
 * identifiers and paths into strings.
 */
#include "channel/RelayPath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pads n to 32 hex digits, so node(10) is the identifier ending in 0A that the parse cases spell
// out.
UniqueId node(int n)
{
    char text[UniqueId::textCapacity];
    std::snprintf(text, sizeof text, "%032X", n);
    UniqueId id;
    id.fromText(text);
    return id;
}

std::string formatted(const RelayPath& path)
{
    char text[RelayPath::textCapacity + 1];
    path.format(text, sizeof text);
    return text;
}

TEST(RelayPath, HeaderValuesReadBackAsTheNodesTheyName)
{
    struct Case {
        const char* what;
        std::string text;
        int32_t count;
    } cases[] = {
        {"one node", "0000000000000000000000000000000A", 1},
        {"two nodes, extra spaces", "  0000000000000000000000000000000A   000000000000000000000000000000Fb ", 2},
        {"garbage ends the path", "0000000000000000000000000000000A junk 0000000000000000000000000000000B", 1},
        {"a short identifier ends it", "0000000000000000000000000000000A 00B", 1},
        {"the zero identifier is nobody", "00000000000000000000000000000000", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        RelayPath path;
        path.parse(c.text.c_str());
        EXPECT_EQ(path.count, c.count) << c.what;
        if (c.count > 0) {
            EXPECT_TRUE(path.contains(node(10))) << c.what;
        }
        // No row names node 12, so a contains that said yes to everything would fail here.
        EXPECT_FALSE(path.contains(node(12))) << c.what;
    }
}

TEST(RelayPath, AFullPathKeepsItsFirstNodesAndRoundTrips)
{
    RelayPath path;
    for (int i = 1; i <= RelayPath::capacity; ++i) EXPECT_TRUE(path.add(node(i)));
    EXPECT_FALSE(path.add(node(99))) << "the nodes furthest away are left out";
    const std::string text = formatted(path);
    EXPECT_EQ(text.size(), RelayPath::textCapacity - 1);
    RelayPath back;
    // One more identifier follows the full text; the count must stay at capacity.
    back.parse((text + " " + formatted(RelayPath{}) + "0000000000000000000000000000000F").c_str());
    EXPECT_EQ(back.count, RelayPath::capacity);
    for (int i = 1; i <= RelayPath::capacity; ++i) EXPECT_TRUE(back.contains(node(i))) << i;
    EXPECT_FALSE(back.contains(node(99)));

    // Two identifiers need at least 64 characters, so 40 bytes have room for one.
    char small[40];
    path.format(small, sizeof small);
    EXPECT_EQ(std::string(small), formatted(path).substr(0, 32)) << "cut to whole identifiers";
}

}  // namespace
