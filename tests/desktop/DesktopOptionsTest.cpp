#include <gtest/gtest.h>

#include <vector>

#include "desktop/DesktopOptions.h"
#include "desktop/VelmorayLink.h"

namespace {

DesktopOptions parse(std::vector<const char*> words)
{
    words.insert(words.begin(), "velmoray-desktop");
    return parseDesktopOptions(int(words.size()), words.data());
}

TEST(DesktopOptions, ReadsEveryOptionInAnyOrder)
{
    DesktopOptions o = parse({"-url", "velmoray://pls/00", "-multi", "-inifile", "/tmp/my dir/v.ini", "-zen"});
    EXPECT_EQ(o.settingsPath, "/tmp/my dir/v.ini");
    EXPECT_EQ(o.url, "velmoray://pls/00");
    EXPECT_TRUE(o.multiInstance);
    EXPECT_FALSE(o.killRunning);
    EXPECT_FALSE(o.showGuiAtStart);
    EXPECT_TRUE(o.error.empty());

    EXPECT_EQ(parse({}).settingsPath, "velmoray.ini");
    EXPECT_TRUE(parse({"-kill"}).killRunning);
    // A quoted word as a Windows-style command line passes it.
    EXPECT_EQ(parse({"-inifile", "\"/tmp/a b.ini\""}).settingsPath, "/tmp/a b.ini");
}

TEST(DesktopOptions, AClickedLinkNeverActsAsAnOption)
{
    DesktopOptions o = parse({"-url", "velmoray://admin?x=-kill -multi"});
    EXPECT_FALSE(o.killRunning);
    EXPECT_FALSE(o.multiInstance);
    EXPECT_EQ(o.url, "velmoray://admin?x=-kill -multi");
}

TEST(DesktopOptions, UnknownOrIncompleteOptionsAreErrors)
{
    EXPECT_FALSE(parse({"-inifile"}).error.empty());
    EXPECT_FALSE(parse({"-url"}).error.empty());
    EXPECT_FALSE(parse({"--frobnicate"}).error.empty());
    EXPECT_FALSE(parse({"-inifile", ""}).error.empty());
}

TEST(VelmorayLink, TakesOnlyWhatCanBeActedOnSafely)
{
    const std::string id = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        std::string url;
        VelmorayLink::Kind kind;
        std::string request;
    } cases[] = {
        {"velmoray://pls/" + id, VelmorayLink::Kind::Play, id},
        {"velmoray://pls/" + id + "?ip=198.18.0.10:7144", VelmorayLink::Kind::Play, id + "?ip=198.18.0.10:7144"},
        {"velmoray://admin?page=chans", VelmorayLink::Kind::Page, "admin?page=chans"},
        {"velmoray://pls/" + id.substr(1), VelmorayLink::Kind::None, ""},                // 31 digits
        {"velmoray://pls/" + id.substr(1) + "g", VelmorayLink::Kind::None, ""},          // not hexadecimal
        {"velmoray://pls/" + std::string(32, '0'), VelmorayLink::Kind::None, ""},        // no identifier
        {"velmoray://admin?page=" + std::string(300, 'a'), VelmorayLink::Kind::None, ""},  // over-long
        {"velmoray://admin?page=a b", VelmorayLink::Kind::None, ""},
        {"velmoray://admin?page=a\nb", VelmorayLink::Kind::None, ""},
        {"velmoray://", VelmorayLink::Kind::None, ""},
        {"http://example.com/", VelmorayLink::Kind::None, ""},
    };
    for (const Case& c : cases) {
        const VelmorayLink link = VelmorayLink::parse(c.url);
        EXPECT_EQ(int(link.kind), int(c.kind)) << c.url;
        EXPECT_EQ(link.request, c.request) << c.url;
    }
    char text[33];
    VelmorayLink::parse("velmoray://pls/" + id).id.toText(text, sizeof text);
    EXPECT_STRCASEEQ(text, id.c_str());
}

}  // namespace
