/*
 * Checks how address filters are read, written back and matched, and how the table turns them into
 * a decision. A test fills a list, hands it to the table as a whole and asks about single
 * addresses. matchesFilter looks for a counted filter that covers the address and shares a flag
 * with the question. permits builds on such matches: it wants an address, a network filter, no ban
 * and the role's bit in the listener's mask. IPv4 filters use 255 as a wildcard octet, IPv6
 * filters a prefix length.
 */
#include "settings/AddressFilterTable.h"

#include <arpa/inet.h>

#include "settings/ManagerFixture.h"
#include "support/FilterSetup.h"

namespace {

uint32_t ipOf(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

HostAddr host(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return HostAddr(ipOf(a, b, c, d), 7144); }

TEST(AddressFilterTableTest, MaskMatching)
{
    struct Case {
        uint32_t mask;
        HostAddr address;
        bool matches;
    };
    const Case cases[] = {
        {0, host(8, 8, 8, 8), false},
        {0, host(0, 0, 0, 0), false},
        {ipOf(255, 255, 255, 255), host(8, 8, 8, 8), true},
        {ipOf(192, 168, 1, 255), host(192, 168, 1, 77), true},
        {ipOf(192, 168, 1, 255), host(192, 168, 2, 77), false},
        {ipOf(10, 0, 0, 5), host(10, 0, 0, 5), true},
        {ipOf(10, 0, 0, 5), host(10, 0, 0, 6), false},
    };
    for (const Case& c : cases) {
        // A new table for each case, so a wildcard from one row cannot answer for the next.
        AddressFilterTable table;
        setFilters(table, {{c.mask, AddressFilter::flagBan}});
        EXPECT_EQ(table.matchesFilter(AddressFilter::flagBan, c.address), c.matches) << c.mask;
        EXPECT_FALSE(table.matchesFilter(AddressFilter::flagNetwork, c.address)) << "flags must share a bit";
    }
}

TEST(AddressFilterTableTest, OnlyUsedSlotsCount)
{
    AddressFilterTable table;
    AddressFilterList list;
    list.slots[0].set(ipOf(10, 0, 0, 1), AddressFilter::flagBan);
    list.slots[1].set(ipOf(255, 255, 255, 255), AddressFilter::flagBan);
    list.count = 1;
    table.replace(list);
    EXPECT_FALSE(table.matchesFilter(AddressFilter::flagBan, host(8, 8, 8, 8)));
    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagBan, host(10, 0, 0, 1)));

    // The 50th slot is parsed into but never counted, even if a count says so.
    list.slots[49].set(ipOf(255, 255, 255, 255), AddressFilter::flagDirect);
    // The count now takes in slot 1, the wildcard ban, so the check asks for flagDirect, which
    // slot 49 alone carries. Slot 49 is the fiftieth; a match would mean the table had gone one
    // slot too far.
    list.count = 50;
    table.replace(list);
    EXPECT_FALSE(table.matchesFilter(AddressFilter::flagDirect, host(8, 8, 8, 8)));
}

TEST(AddressFilterTableTest, DefaultFilters)
{
    AddressFilterTable table;
    EXPECT_EQ(table.count(), 0);
    table.setDefaultFilters();
    EXPECT_EQ(table.count(), 2);
    const AddressFilterList list = table.snapshot();
    EXPECT_EQ(list.slots[0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(list.slots[0].flags, AddressFilter::flagNetwork);
    EXPECT_EQ(list.slots[1].ip, 0x7F000001u);
    EXPECT_EQ(list.slots[1].flags, 13u);

    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagNetwork, host(8, 8, 8, 8)));
    // Several flags in one question ask for any of them, so this one check shows that an outside
    // host has neither.
    EXPECT_FALSE(table.matchesFilter(AddressFilter::flagPrivate | AddressFilter::flagDirect, host(8, 8, 8, 8)));
    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagPrivate, host(127, 0, 0, 1)));
    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagDirect, host(127, 0, 0, 1)));
    EXPECT_FALSE(table.matchesFilter(AddressFilter::flagBan, host(127, 0, 0, 1)));
}

TEST(AddressFilterTableTest, Permits)
{
    const uint32_t everything = 0xFF;
    AddressFilterTable table;
    // No network filter at all: refused even with no ban.
    setFilters(table, {{ipOf(255, 255, 255, 255), AddressFilter::flagPrivate}});
    // The filter covers the host, but only as private. Being on no network is enough for a
    // refusal.
    EXPECT_FALSE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowServent, false));

    table.setDefaultFilters();
    EXPECT_TRUE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowServent, false));
    EXPECT_FALSE(table.permits(host(8, 8, 8, 8), 4, NodeSettings::allowServent, false)) << "the listener does not grant the role";
    EXPECT_FALSE(table.permits(HostAddr(0, 7144), everything, NodeSettings::allowServent, false)) << "no address";

    addFilter(table, ipOf(8, 8, 255, 255), AddressFilter::flagBan | AddressFilter::flagNetwork);
    EXPECT_FALSE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowServent, false)) << "a ban wins over the network";
    EXPECT_TRUE(table.permits(host(8, 9, 8, 8), everything, NodeSettings::allowServent, false));
}

// ---- IPv6 filters ---------------------------------------------------------------------------

HostAddr v6host(const char* text)
{
    in6_addr bytes{};
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. The bytes start out zeroed, so a bad text gives the address :: and a
    // failed test.
    EXPECT_EQ(inet_pton(AF_INET6, text, &bytes), 1) << text;
    return HostAddr::fromIPv6(bytes.s6_addr, 5000);
}

TEST(AddressFilterTableTest, FilterAddressesAreIPv4MasksOrIPv6AddressesAndPrefixes)
{
    const struct {
        const char* text;
        bool used;
        const char* shown;  // as the settings file and the page write it back
    } cases[] = {
        {"192.168.255.255", true, "192.168.255.255"},
        {"2001:db8::/32", true, "2001:db8::/32"},
        {"2001:DB8:0:0::/32", true, "2001:db8::/32"},
        {"2001:db8::1", true, "2001:db8::1"},
        {"2001:db8::1/128", true, "2001:db8::1"},
        {"::1", true, "::1"},
        {"::/0", true, "::/0"},
        {"fe80::1234/10", true, "fe80::/10"},  // the bits past the prefix are dropped
        {"2001:db8::/129", false, "0.0.0.0"},
        {"2001:db8::/", false, "0.0.0.0"},
        {"2001:db8::/x", false, "0.0.0.0"},
        {"2001:zz::1", false, "0.0.0.0"},
        {"10.0.0.1:7144", true, "10.0.0.1"},  // the old form with a port
        {"", false, "0.0.0.0"},
        {"not an address", false, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AddressFilter f;
        // Set before parsing, to show that parse replaces the address and leaves the flags alone,
        // even when it fails.
        f.flags = AddressFilter::flagBan;
        EXPECT_EQ(f.parse(c.text), c.used);
        EXPECT_EQ(f.isUsed(), c.used);
        EXPECT_EQ(f.flags, AddressFilter::flagBan) << "parsing keeps the flags";
        char text[AddressFilter::textCapacity];
        f.toText(text, sizeof text);
        EXPECT_STREQ(text, c.shown);
        AddressFilter again;
        // Reads back what toText wrote: a filter that goes through the settings file must come out
        // with the same address and prefix.
        again.parse(text);
        EXPECT_EQ(again.ip, f.ip);
        EXPECT_EQ(again.ip6, f.ip6);
        EXPECT_EQ(again.prefix6, f.prefix6);
    }
}

TEST(AddressFilterTableTest, IPv6FiltersMatchIPv6ClientsByPrefix)
{
    const struct {
        const char* filter;
        HostAddr client;
        bool matches;
    } cases[] = {
        {"2001:db8::/32", v6host("2001:db8:1::5"), true},
        {"2001:db8::/32", v6host("2001:db9::5"), false},
        {"2001:db8::1", v6host("2001:db8::1"), true},
        {"2001:db8::1", v6host("2001:db8::2"), false},
        {"2001:db8:ab00::/41", v6host("2001:db8:ab7f::1"), true},
        {"2001:db8:ab00::/41", v6host("2001:db8:ab80::1"), false},
        {"::/0", v6host("2001:db8::1"), true},
        {"::/0", host(192, 0, 2, 1), false},  // IPv6 filters never match IPv4 clients
        {"::1", v6host("::1"), true},
        {"::1", host(127, 0, 0, 1), false},
        {"127.0.0.1", v6host("::1"), true},  // the loopback is this machine either way
        {"255.255.255.255", v6host("2001:db8::1"), true},
        {"255.255.255.0", v6host("2001:db8::1"), false},
        {"0.0.0.255", v6host("2001:db8::1"), false},
        {"192.0.2.255", v6host("::ffff:192.0.2.9"), true},  // an IPv4 client seen through IPv6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        AddressFilterList list;
        ASSERT_TRUE(list.slots[0].parse(c.filter));
        list.slots[0].flags = AddressFilter::flagBan;
        // Without the count the slot would not be looked at, and each expected match would fail.
        list.count = 1;
        AddressFilterTable table;
        table.replace(list);
        EXPECT_EQ(table.matchesFilter(AddressFilter::flagBan, c.client), c.matches);
        // The table keeps the filter whole.
        const AddressFilter kept = table.snapshot().slots[0];
        EXPECT_EQ(kept.ip6, list.slots[0].ip6);
        EXPECT_EQ(kept.prefix6, list.slots[0].prefix6);
    }
}

TEST(AddressFilterTableTest, TheDefaultFiltersLetIPv6ClientsInAndTreatTheLoopbackAsThisMachine)
{
    const uint32_t everything = 0xFF;
    AddressFilterTable table;
    table.setDefaultFilters();
    const HostAddr outside = v6host("2001:db8::7"), loopback = v6host("::1");
    EXPECT_TRUE(table.permits(outside, everything, NodeSettings::allowHTML, false));
    EXPECT_FALSE(table.matchesFilter(AddressFilter::flagPrivate | AddressFilter::flagDirect, outside));
    EXPECT_TRUE(table.permits(loopback, everything, NodeSettings::allowHTML, false));
    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagPrivate, loopback));
    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagDirect, loopback));

    // A prefix of its own: banned, or let play.
    AddressFilterList list = table.snapshot();
    // The old count is the index of the first free slot, here 2 after the two default filters.
    // Once it is raised, count - 1 names that same slot, where the flags are set.
    list.slots[size_t(list.count++)].parse("2001:db8::/32");
    list.slots[size_t(list.count - 1)].flags = AddressFilter::flagBan | AddressFilter::flagNetwork;
    list.slots[size_t(list.count++)].parse("2001:db9::/32");
    list.slots[size_t(list.count - 1)].flags = AddressFilter::flagDirect | AddressFilter::flagNetwork;
    // The edits were made on a copy from snapshot; the table judges by its former filters until
    // replace is called.
    table.replace(list);
    EXPECT_FALSE(table.permits(outside, everything, NodeSettings::allowHTML, false));
    EXPECT_TRUE(table.permits(v6host("2001:db9::7"), everything, NodeSettings::allowHTML, false));
    // The default wildcard would let this host in anyway, so the direct flag is what shows that
    // the new prefix took effect.
    EXPECT_TRUE(table.matchesFilter(AddressFilter::flagDirect, v6host("2001:db9::7")));
    EXPECT_TRUE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowHTML, false));
}

}  // namespace
