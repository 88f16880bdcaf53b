/*
 * Pins the texts given for content types, protocols, source types and channel statuses, and the
 * two lookups that turn text back into a value. The tests cast plain integers to the enums, so the
 * numeric order of the values is fixed along with their names, and a number outside an enum has to
 * give the fallback text. The lookups ignore case and answer UNKNOWN for a name they do not know.
 */
#include <gtest/gtest.h>

#include "channel/ChannelTypes.h"

TEST(ChannelTypes, TypeNamesAndExtensions)
{
    struct Case {
        int32_t value;
        const char* name;
        const char* extension;
    };
    // RAW and MPG have names of their own but share the extension stream with the unknown values,
    // so a known type does not imply an extension of its own.
    const Case cases[] = {
        {0, "UNKNOWN", "stream"}, {1, "RAW", "stream"}, {2, "MP3", "mp3"},     {3, "OGG", "ogg"},
        {4, "MOV", "mov"},        {5, "MPG", "stream"}, {6, "NSV", "nsv"},     {7, "WMA", "wma"},
        {8, "WMV", "wmv"},        {9, "UNKNOWN", "stream"}, {10, "UNKNOWN", "stream"}, {-1, "UNKNOWN", "stream"},
        {99, "UNKNOWN", "stream"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(getTypeName(ContentType(c.value)), c.name) << c.value;
        EXPECT_STREQ(getTypeExtension(ContentType(c.value)), c.extension) << c.value;
    }
}

TEST(ChannelTypes, TypeFromNameIgnoresCase)
{
    struct Case {
        const char* name;
        ContentType type;
    };
    // M3U and PLS give one type, so a name does not survive the trip to a type and back. MP33
    // shows that the whole name has to match, not just its start.
    const Case cases[] = {
        {"mp3", ContentType::MP3}, {"Ogg", ContentType::OGG}, {"RAW", ContentType::RAW}, {"mov", ContentType::MOV},
        {"MPG", ContentType::MPG}, {"nsv", ContentType::NSV}, {"WMA", ContentType::WMA}, {"wmv", ContentType::WMV},
        {"PLS", ContentType::PLS}, {"M3U", ContentType::PLS}, {"asx", ContentType::ASX},
        {"", ContentType::UNKNOWN}, {"MP33", ContentType::UNKNOWN}, {"UNKNOWN", ContentType::UNKNOWN},
        {nullptr, ContentType::UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(getTypeFromName(c.name), c.type) << (c.name ? c.name : "null");
}

TEST(ChannelTypes, ProtocolNamesBothWays)
{
    const char* names[] = {"UNKNOWN", "VELMORAY", "HTTP", "FILE", "MMS"};
    for (int32_t i = 0; i < 5; ++i) EXPECT_STREQ(getProtocolName(SourceProtocol(i)), names[i]);
    EXPECT_STREQ(getProtocolName(SourceProtocol(5)), "UNKNOWN");
    EXPECT_EQ(getProtocolFromName("velmoray"), SourceProtocol::VELMORAY);
    EXPECT_EQ(getProtocolFromName("Http"), SourceProtocol::HTTP);
    EXPECT_EQ(getProtocolFromName("file"), SourceProtocol::FILE);
    EXPECT_EQ(getProtocolFromName("MMS"), SourceProtocol::MMS);
    EXPECT_EQ(getProtocolFromName("UNKNOWN"), SourceProtocol::UNKNOWN);
    EXPECT_EQ(getProtocolFromName("ftp"), SourceProtocol::UNKNOWN);
}

TEST(ChannelTypes, SourceTypeAndStatusNames)
{
    const char* sources[] = {"NONE", "VELMORAY", "SHOUTCAST", "ICECAST", "URL"};
    for (int32_t i = 0; i < 5; ++i) EXPECT_STREQ(getSourceTypeName(SourceType(i)), sources[i]);
    const char* statuses[] = {"NONE",      "WAIT",  "CONNECT", "REQUEST", "CLOSE", "RECEIVE",
                              "BROADCAST", "ABORT", "SEARCH",  "NOHOSTS", "IDLE",  "ERROR"};
    for (int32_t i = 0; i < 12; ++i) EXPECT_STREQ(getStatusName(ChannelStatus(i)), statuses[i]);
    EXPECT_STREQ(getStatusName(ChannelStatus(12)), "NONE");
    // Source types and statuses fall back to NONE, not UNKNOWN, for negative values as well as for
    // values past the end.
    EXPECT_STREQ(getSourceTypeName(SourceType(-3)), "NONE");
}
