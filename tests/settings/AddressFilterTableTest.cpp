#include "settings/AddressFilterTable.h"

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
    EXPECT_FALSE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowServent, false));

    table.setDefaultFilters();
    EXPECT_TRUE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowServent, false));
    EXPECT_FALSE(table.permits(host(8, 8, 8, 8), 4, NodeSettings::allowServent, false)) << "the listener does not grant the role";
    EXPECT_FALSE(table.permits(HostAddr(0, 7144), everything, NodeSettings::allowServent, false)) << "no address";

    addFilter(table, ipOf(8, 8, 255, 255), AddressFilter::flagBan | AddressFilter::flagNetwork);
    EXPECT_FALSE(table.permits(host(8, 8, 8, 8), everything, NodeSettings::allowServent, false)) << "a ban wins over the network";
    EXPECT_TRUE(table.permits(host(8, 9, 8, 8), everything, NodeSettings::allowServent, false));
}

}  // namespace
