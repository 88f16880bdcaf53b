/*
 * Pins down how HostAddr reads, prints, classifies and compares addresses, first for IPv4 and host
 * names, then for IPv6 clients. The table-driven tests run one check over many rows and name the
 * failing address in the message. An IPv4 address is one number, built here by ipOf; an IPv6
 * address enters through v6 and leaves that number 0 unless it is the loopback or a mapped IPv4
 * address. The names expected to resolve are loopback ones.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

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
    // The port column tells two kinds of failure apart. Text without a colon takes the default
    // port 80 even when its address is bad, while a bad address or port in text with a colon
    // leaves both ip and port at 0.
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
        // The host is asked and the pattern is the argument; swapping them would treat a 255 in
        // the host as the wildcard.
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
    // Eight bytes hold seven characters and the terminator, so the text stops after 192.168,
    // wherever that falls in the address.
    char small[8];
    h.toText(small, sizeof small);
    EXPECT_STREQ(small, "192.168");
}

TEST(HostAddrTest, FromNameResolvesLoopbackAndSplitsPort)
{
    HostAddr h;
    // A port in the text wins over the default passed in, and the stored name leaves the port out.
    h.fromName("127.0.0.1:8000", 7144);
    EXPECT_EQ(h.ip, ipOf(127, 0, 0, 1));
    EXPECT_EQ(h.port, 8000);
    EXPECT_STREQ(h.name, "127.0.0.1");

    // The same object is used again, so address, port and name must all be replaced, and the port
    // now comes from the default.
    h.fromName("localhost", 7144);
    EXPECT_EQ(h.ip, ipOf(127, 0, 0, 1));
    EXPECT_EQ(h.port, 7144);
    EXPECT_STREQ(h.name, "localhost");
}

TEST(HostAddrTest, FromNameOfEmptyTextKeepsName)
{
    HostAddr h;
    h.fromName("localhost:99", 7144);
    // Empty text clears the address and port without applying the default 7144, but the name from
    // the call before stays.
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
    // The name is cut at 127 characters; with no colon in the text, the port is still the default.
    EXPECT_EQ(std::string(h.name), std::string(127, 'a'));
    EXPECT_EQ(h.port, 7144);

    h.fromName("127.0.0.1:99999", 7144);
    EXPECT_EQ(h.port, 0) << "a port beyond 65535 is unknown, not wrapped";
    EXPECT_STREQ(h.name, "127.0.0.1");
    // A port that is not a number also gives 0 rather than falling back to the default 7144.
    h.fromName("127.0.0.1:x", 7144);
    EXPECT_EQ(h.port, 0);
}

TEST(HostAddrTest, IsUsableNeedsAnAddressOrAResolvingProxy)
{
    HostAddr withIp(ipOf(1, 2, 3, 4), 80), named, empty;
    // The name is written straight into the field, so nothing is looked up and ip stays 0. That is
    // the state in which only a proxy that resolves names makes the host usable.
    snprintf(named.name, sizeof named.name, "%s", "peer.example");

    EXPECT_TRUE(withIp.isUsable(false));
    EXPECT_TRUE(withIp.isUsable(true));
    EXPECT_FALSE(named.isUsable(false)) << "no proxy that resolves names";
    EXPECT_TRUE(named.isUsable(true));
    EXPECT_FALSE(empty.isUsable(true));
}

// ---- Clients over IPv6 ---------------------------------------------------------------

namespace {

// inet_pton yields the 16 address bytes in network order, which is how fromIPv6 receives them.
// Text it cannot read fails the test with that text in the message.
HostAddr v6(const char* text, uint16_t port = 5000)
{
    in6_addr bytes{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &bytes), 1) << text;
    return HostAddr::fromIPv6(bytes.s6_addr, port);
}

// Takes its size from HostAddr::textCapacity, because IPv6 text can outgrow the 32 bytes textOf
// uses: the longest form in the table below, with brackets and port, has 45 characters.
std::string ipTextOf(const HostAddr& h)
{
    char text[HostAddr::textCapacity];
    h.ipText(text, sizeof text);
    return text;
}

}  // namespace

TEST(HostAddrTest, AnIPv6AddressIsAnIPv6HostUnlessItIsIPv4OrTheLoopback)
{
    // An address mapped under ::ffff: becomes a plain IPv4 host and prints without brackets. The
    // loopback ::1 stays IPv6 but also carries the number of 127.0.0.1. The other rows test range
    // edges: febf is the last link-local prefix and fec0 is just past it, while fc00 and fd12 are
    // unique local and fe00 is just past those.
    const struct {
        const char* address;
        bool isIPv6;
        uint32_t ip;
        const char* shown;  // toText
        bool local;         // isLocalTraffic
    } cases[] = {
        {"2001:db8::1", true, 0, "[2001:db8::1]:5000", false},
        {"::1", true, 0x7F000001u, "[::1]:5000", true},  // this machine, as 127.0.0.1 is
        {"::ffff:192.0.2.7", false, ipOf(192, 0, 2, 7), "192.0.2.7:5000", false},
        {"::ffff:127.0.0.1", false, 0x7F000001u, "127.0.0.1:5000", true},
        {"::ffff:10.1.2.3", false, ipOf(10, 1, 2, 3), "10.1.2.3:5000", true},
        {"fe80::1", true, 0, "[fe80::1]:5000", true},   // link-local
        {"febf::1", true, 0, "[febf::1]:5000", true},
        {"fec0::1", true, 0, "[fec0::1]:5000", false},
        {"fd12:3456::9", true, 0, "[fd12:3456::9]:5000", true},  // unique local
        {"fc00::1", true, 0, "[fc00::1]:5000", true},
        {"fe00::1", true, 0, "[fe00::1]:5000", false},
        {"2001:db8:1234:5678:9abc:def0:1234:5678", true, 0, "[2001:db8:1234:5678:9abc:def0:1234:5678]:5000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const HostAddr h = v6(c.address);
        EXPECT_EQ(h.isIPv6(), c.isIPv6);
        EXPECT_EQ(h.ip, c.ip);
        EXPECT_EQ(h.port, 5000);
        char text[HostAddr::textCapacity];
        h.toText(text, sizeof text);
        EXPECT_STREQ(text, c.shown);
        EXPECT_EQ(h.isLocalTraffic(), c.local);
        EXPECT_EQ(h.isLocalhost(), c.ip == 0x7F000001u);
        EXPECT_TRUE(h.isSet());
        EXPECT_TRUE(h.isUsable(false));
    }
    EXPECT_EQ(ipTextOf(v6("2001:db8::1")), "2001:db8::1");
    EXPECT_EQ(ipTextOf(v6("::1")), "::1");
}

TEST(HostAddrTest, IPv6HostsAreToldApartAndMatchOnlyTheMaskOfEveryAddress)
{
    // a and a2 differ only in their port: equality includes the port, sameAddress ignores it.
    const HostAddr a = v6("2001:db8::1"), b = v6("2001:db8::2"), a2 = v6("2001:db8::1", 6000);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.sameAddress(b));
    EXPECT_TRUE(a.sameAddress(a2));
    EXPECT_FALSE(a == a2);
    EXPECT_FALSE(a.sameAddress(HostAddr()));

    // IPv4 masks: an IPv6 client has no octets to match; only 255.255.255.255 takes it.
    EXPECT_TRUE(a.matchesMask(HostAddr(0xFFFFFFFFu, 0)));
    for (uint32_t mask : {ipOf(255, 255, 255, 0), ipOf(0, 0, 0, 255), ipOf(0, 255, 255, 255), ipOf(192, 168, 255, 255)})
        EXPECT_FALSE(a.matchesMask(HostAddr(mask, 0))) << mask;
    // The loopback is matched as 127.0.0.1.
    EXPECT_TRUE(v6("::1").matchesMask(HostAddr(0x7F000001u, 0)));
    EXPECT_TRUE(v6("::1").matchesMask(HostAddr(ipOf(127, 255, 255, 255), 0)));

    // Shared between threads: every part comes back, and addresses compare whole.
    SharedHostAddr shared;
    shared.store(a);
    EXPECT_TRUE(shared.load() == a);
    EXPECT_TRUE(shared.sameAddress(a2));
    EXPECT_FALSE(shared.sameAddress(b));
    // An IPv4 host stored over an IPv6 one must leave nothing of the old address behind.
    shared.store(HostAddr(ipOf(192, 0, 2, 1), 7144));
    EXPECT_FALSE(shared.load().isIPv6());
    EXPECT_EQ(shared.load().port, 7144);
    EXPECT_FALSE(shared.sameAddress(a));
}
