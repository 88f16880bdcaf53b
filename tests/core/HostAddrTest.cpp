#include <gtest/gtest.h>

#include <string>

#include "core/HostAddr.h"

namespace {

constexpr uint32_t ipOf(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

std::string textOf(const HostAddr& h)
{
    char text[32];
    h.toText(text, sizeof text);
    return text;
}

}  // namespace

TEST(HostAddrTest, FromIPText)
{
    struct Case {
        const char* text;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:7144", ipOf(10, 0, 0, 1), 7144},
        {"10.0.0.1", ipOf(10, 0, 0, 1), 80},
        {"255.254.253.252", ipOf(255, 254, 253, 252), 80},
        {"1234.1.1.1", 0, 80},
        {"1234.1.1.1:7144", 0, 0},
        {"10.0.0:7144", 0, 0},
        {"10.0.0.1:", 0, 0},
        {"host.example:7144", 0, 0},
        {"10.0.0", 0, 80},
        {"", 0, 80},
        // octets and ports beyond their range are not addresses
        {"256.0.0.1", 0, 80},
        {"-1.0.0.1", 0, 80},
        {"10.0.0.1:65536", 0, 0},
        {"10.0.0.1:-5", 0, 0},
    };
    for (const Case& c : cases) {
        HostAddr h(ipOf(9, 9, 9, 9), 9);
        h.fromIPText(c.text, 80);
        EXPECT_EQ(h.ip, c.ip) << c.text;
        EXPECT_EQ(h.port, c.port) << c.text;
    }
}

TEST(HostAddrTest, MatchesMaskTreats255AsWildcard)
{
    struct Case {
        uint32_t pattern, ip;
        bool match;
    } cases[] = {
        {ipOf(192, 168, 255, 255), ipOf(192, 168, 3, 4), true},
        {ipOf(192, 168, 255, 255), ipOf(192, 169, 3, 4), false},
        {ipOf(255, 255, 255, 255), ipOf(1, 2, 3, 4), true},
        {ipOf(255, 255, 255, 255), 0, true},
        {0, ipOf(1, 2, 3, 4), false},
        {0, 0, false},
        {ipOf(10, 0, 0, 1), ipOf(10, 0, 0, 1), true},
        {ipOf(10, 0, 0, 1), ipOf(10, 0, 0, 2), false},
        {ipOf(255, 0, 0, 255), ipOf(7, 0, 0, 9), true},
    };
    for (const Case& c : cases) {
        HostAddr pattern(c.pattern, 0), host(c.ip, 0);
        EXPECT_EQ(host.matchesMask(pattern), c.match) << textOf(pattern) << " vs " << textOf(host);
    }
}

TEST(HostAddrTest, LocalhostAndLocalTraffic)
{
    struct Case {
        uint32_t ip;
        bool localhost, local;
    } cases[] = {
        {ipOf(127, 0, 0, 1), true, true},    {ipOf(127, 0, 0, 2), false, false},
        {ipOf(10, 200, 1, 1), false, true},  {ipOf(11, 0, 0, 1), false, false},
        {ipOf(172, 15, 0, 1), false, false}, {ipOf(172, 16, 0, 1), false, true},
        {ipOf(172, 31, 9, 9), false, true},  {ipOf(172, 32, 0, 1), false, false},
        {ipOf(192, 168, 0, 1), false, true}, {ipOf(192, 169, 0, 1), false, false},
        {0, false, false},
    };
    for (const Case& c : cases) {
        HostAddr h(c.ip, 1);
        EXPECT_EQ(h.isLocalhost(), c.localhost) << textOf(h);
        EXPECT_EQ(h.isLocalTraffic(), c.local) << textOf(h);
    }
}

TEST(HostAddrTest, TextFormsAreCutToTheBuffer)
{
    HostAddr h(ipOf(192, 168, 10, 200), 7144);
    char text[32];
    h.ipText(text, sizeof text);
    EXPECT_STREQ(text, "192.168.10.200");
    EXPECT_EQ(textOf(h), "192.168.10.200:7144");
    char small[8];
    h.toText(small, sizeof small);
    EXPECT_STREQ(small, "192.168");
}

TEST(HostAddrTest, FromNameResolvesLoopbackAndSplitsPort)
{
    HostAddr h;
    h.fromName("127.0.0.1:8000", 7144);
    EXPECT_EQ(h.ip, ipOf(127, 0, 0, 1));
    EXPECT_EQ(h.port, 8000);
    EXPECT_STREQ(h.name, "127.0.0.1");

    h.fromName("localhost", 7144);
    EXPECT_EQ(h.ip, ipOf(127, 0, 0, 1));
    EXPECT_EQ(h.port, 7144);
    EXPECT_STREQ(h.name, "localhost");
}

TEST(HostAddrTest, FromNameOfEmptyTextKeepsName)
{
    HostAddr h;
    h.fromName("localhost:99", 7144);
    h.fromName("", 7144);
    EXPECT_EQ(h.ip, 0u);
    EXPECT_EQ(h.port, 0);
    EXPECT_STREQ(h.name, "localhost");
}

TEST(HostAddrTest, FromNameCutsLongNamesAndBadPorts)
{
    HostAddr h;
    std::string longName(300, 'a');
    h.fromName(longName.c_str(), 7144);
    EXPECT_EQ(std::string(h.name), std::string(127, 'a'));
    EXPECT_EQ(h.port, 7144);

    h.fromName("127.0.0.1:99999", 7144);
    EXPECT_EQ(h.port, 0) << "a port beyond 65535 is unknown, not wrapped";
    EXPECT_STREQ(h.name, "127.0.0.1");
    h.fromName("127.0.0.1:x", 7144);
    EXPECT_EQ(h.port, 0);
}

TEST(HostAddrTest, IsUsableNeedsAnAddressOrAResolvingProxy)
{
    HostAddr withIp(ipOf(1, 2, 3, 4), 80), named, empty;
    snprintf(named.name, sizeof named.name, "%s", "peer.example");

    EXPECT_TRUE(withIp.isUsable(false));
    EXPECT_TRUE(withIp.isUsable(true));
    EXPECT_FALSE(named.isUsable(false)) << "no proxy that resolves names";
    EXPECT_TRUE(named.isUsable(true));
    EXPECT_FALSE(empty.isUsable(true));
}
