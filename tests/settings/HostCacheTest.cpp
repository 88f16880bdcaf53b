/*
 * Tests the memory of hosts met before: a fixed set of 100 slots whose ages are measured on the
 * fixture's fake clock. rememberHost refreshes a matching entry or makes a new one, giving up the
 * oldest when no slot is free. The other calls forget entries, ask whether a host was seen within
 * some seconds, or list the newest servents for an asker. The tests look at slots by index, so
 * they rely on entries being placed from slot 0 upwards.
 */
#include "settings/HostCache.h"

#include <string>

#include "settings/ManagerFixture.h"

namespace {

HostAddr host(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint16_t port = 7144)
{
    return HostAddr(a << 24 | b << 16 | c << 8 | d, port);
}

UniqueId networkOf(uint8_t first)
{
    UniqueId id;
    id.id[0] = first;
    return id;
}

class HostCacheTest : public ManagerFixture {
protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        // Set after the base SetUp. The tests that look for "New host" and "Duplicate host" need
        // the network messages switched on.
        logSwitches().mask = LogSwitches::networkBit;
    }

    // The clock belongs to the base class, which is constructed first, so the cache can hold on to
    // it from the start.
    HostCache cache{fake};
    UniqueId publicNet;
};

// Numbers outside the list, on either side, are named UNKNOWN and do not run off the names. Names
// are read in any letter case, and an unknown or empty one gives hostNone.
TEST_F(HostCacheTest, TypeNames)
{
    EXPECT_STREQ(hostTypeName(hostNone), "NONE");
    EXPECT_STREQ(hostTypeName(hostStream), "STREAM");
    EXPECT_STREQ(hostTypeName(hostChannel), "CHANNEL");
    EXPECT_STREQ(hostTypeName(hostServent), "SERVENT");
    EXPECT_STREQ(hostTypeName(4), "UNKNOWN");
    EXPECT_STREQ(hostTypeName(-1), "UNKNOWN");
    EXPECT_EQ(hostTypeFromName("servent"), hostServent);
    EXPECT_EQ(hostTypeFromName("Channel"), hostChannel);
    EXPECT_EQ(hostTypeFromName("STREAM"), hostStream);
    EXPECT_EQ(hostTypeFromName("bogus"), hostNone);
    EXPECT_EQ(hostTypeFromName(""), hostNone);
}

TEST_F(HostCacheTest, SameHostTwiceKeepsOneEntryAndLogsDuplicate)
{
    cache.rememberHost(host(203, 0, 113, 5), hostServent, 100, publicNet);
    cache.rememberHost(host(203, 0, 113, 5), hostServent, 200, publicNet);
    EXPECT_EQ(cache.countHostsOfType(hostServent), 1);
    // The second call moved the time of the entry from 100 to 200 and did not take a second slot.
    EXPECT_EQ(cache.entryAt(0).time, 200u);
    EXPECT_TRUE(logged("New host: 203.0.113.5:7144 - SERVENT"));
    EXPECT_TRUE(logged("Duplicate host: 203.0.113.5:7144 - SERVENT"));

    // Another type, port or network makes an entry of its own.
    cache.rememberHost(host(203, 0, 113, 5), hostStream, 0, publicNet);
    cache.rememberHost(host(203, 0, 113, 5, 7145), hostServent, 0, publicNet);
    cache.rememberHost(host(203, 0, 113, 5), hostServent, 0, networkOf(1));
    // The first entry, the one on port 7145 and the one in the other network.
    EXPECT_EQ(cache.countHostsOfType(hostServent), 3);
    EXPECT_EQ(cache.countHostsOfType(hostStream), 1);
}

TEST_F(HostCacheTest, TimeZeroMeansNowAndUnusableAddressIsIgnored)
{
    cache.rememberHost(host(198, 51, 100, 7), hostStream, 0, publicNet);
    EXPECT_EQ(cache.entryAt(0).time, fake.getTime());

    // An address of 0 takes no slot, so it cannot push out a real host when the cache is full.
    cache.rememberHost(HostAddr(0, 7144), hostServent, 0, publicNet);
    EXPECT_EQ(cache.countHostsOfType(hostServent), 0);
}

TEST_F(HostCacheTest, FullCacheReplacesTheOldestEntry)
{
    // Entry 42 gets time 1000 and the others 1001 to 1100, so the oldest sits neither first nor
    // last. The newcomer must land in slot 42 while the count stays at 100.
    for (uint32_t i = 0; i < 100; ++i) cache.rememberHost(host(10, 0, 1, i), hostServent, 1000 + (i == 42 ? 0 : i + 1), publicNet);
    cache.rememberHost(host(10, 0, 2, 1), hostServent, 5000, publicNet);
    EXPECT_EQ(cache.countHostsOfType(hostServent), 100);
    HostCacheEntry replaced = cache.entryAt(42);
    EXPECT_EQ(replaced.address, host(10, 0, 2, 1));
    EXPECT_EQ(replaced.time, 5000u);
}

TEST_F(HostCacheTest, OldestOfEqualTimesIsTheFirst)
{
    // Slots 0 to 9 are newer at 2000, and the other ninety share 500. Among equals the lowest
    // index gives way, so slot 10 is replaced.
    for (uint32_t i = 0; i < 100; ++i) cache.rememberHost(host(10, 0, 1, i), hostServent, i < 10 ? 2000 : 500, publicNet);
    cache.rememberHost(host(10, 0, 2, 1), hostServent, 6000, publicNet);
    EXPECT_EQ(cache.entryAt(10).address, host(10, 0, 2, 1));
}

TEST_F(HostCacheTest, ForgetHostMatchesTypeIpAndPortInAnyNetwork)
{
    cache.rememberHost(host(203, 0, 113, 5), hostServent, 0, publicNet);
    cache.rememberHost(host(203, 0, 113, 5), hostServent, 0, networkOf(9));
    cache.rememberHost(host(203, 0, 113, 5), hostChannel, 0, publicNet);
    cache.rememberHost(host(203, 0, 113, 5, 8000), hostServent, 0, publicNet);
    // Both networks' entries for this address go with one call. The entry on port 8000 and the one
    // of type channel stay.
    cache.forgetHost(host(203, 0, 113, 5), hostServent);
    EXPECT_EQ(cache.countHostsOfType(hostServent), 1);
    EXPECT_EQ(cache.countHostsOfType(hostChannel), 1);

    cache.forgetHostsOfType(hostChannel);
    EXPECT_EQ(cache.countHostsOfType(hostChannel), 0);
    EXPECT_EQ(cache.countHostsOfType(hostServent), 1);
    // hostNone serves as "all types" here, and the count of hostNone afterwards gives the free
    // slots.
    cache.forgetHostsOfType(hostNone);
    EXPECT_EQ(cache.countHostsOfType(hostServent), 0);
    EXPECT_EQ(cache.countHostsOfType(hostNone), 100);  // every slot
}

TEST_F(HostCacheTest, SeenHostRecently)
{
    uint32_t now = fake.getTime();
    cache.rememberHost(host(198, 51, 100, 7), hostStream, now - 300, publicNet);
    // The window includes its edge: an entry 300 seconds old is recent within 300 but not within
    // 299.
    EXPECT_TRUE(cache.seenHostRecently(host(198, 51, 100, 7).ip, hostStream, 300));
    EXPECT_FALSE(cache.seenHostRecently(host(198, 51, 100, 7).ip, hostStream, 299));
    EXPECT_FALSE(cache.seenHostRecently(host(198, 51, 100, 7).ip, hostChannel, 300));
    EXPECT_FALSE(cache.seenHostRecently(host(198, 51, 100, 8).ip, hostStream, 300));
    // A window longer than the clock's age covers everything instead of wrapping.
    EXPECT_TRUE(cache.seenHostRecently(host(198, 51, 100, 7).ip, hostStream, now + 10));
}

// IPv6 players are told apart by their whole address, so each waits out its own preview.
TEST_F(HostCacheTest, IPv6PlayersAreEntriesOfTheirOwn)
{
    const uint8_t first[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Differs from the first in the last byte alone, so a comparison that stopped short of the
    // whole address would merge the two.
    const uint8_t second[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const HostAddr a = HostAddr::fromIPv6(first, 0), b = HostAddr::fromIPv6(second, 0);
    const uint32_t now = fake.getTime();
    cache.rememberHost(a, hostStream, now - 100, publicNet);
    cache.rememberHost(b, hostStream, now - 500, publicNet);
    EXPECT_EQ(cache.countHostsOfType(hostStream), 2);
    EXPECT_TRUE(cache.seenHostRecently(a, hostStream, 300));
    // The second player's entry is 500 seconds old. A yes here would mean that the first one's
    // entry, 100 seconds old, had answered for it.
    EXPECT_FALSE(cache.seenHostRecently(b, hostStream, 300));
    // The window of 1000 covers both entries, so only the comparison of addresses can give the no.
    EXPECT_FALSE(cache.seenHostRecently(HostAddr(0, 0), hostStream, 1000)) << "no address is no IPv6 player";
}

TEST_F(HostCacheTest, NewestPeerHostsAreDistinctNewestFirst)
{
    cache.rememberHost(host(203, 0, 113, 1), hostServent, 100, publicNet);
    cache.rememberHost(host(203, 0, 113, 2), hostServent, 300, publicNet);
    cache.rememberHost(host(203, 0, 113, 2), hostServent, 300, networkOf(1));  // same address, another network
    cache.rememberHost(host(203, 0, 113, 3), hostServent, 200, publicNet);
    cache.rememberHost(host(203, 0, 113, 4), hostStream, 900, publicNet);  // not a servent
    cache.rememberHost(host(203, 0, 113, 5), hostServent, 200, publicNet);  // ties with .3, found later

    HostAddr out[8];
    int32_t n = cache.newestPeerHosts(out, 8, host(198, 51, 100, 1));
    ASSERT_EQ(n, 4);
    EXPECT_EQ(out[0], host(203, 0, 113, 2));
    EXPECT_EQ(out[1], host(203, 0, 113, 3));
    EXPECT_EQ(out[2], host(203, 0, 113, 5));
    EXPECT_EQ(out[3], host(203, 0, 113, 1));

    // The second argument is the room in the array: no more hosts than that are returned, and 0 is
    // allowed.
    EXPECT_EQ(cache.newestPeerHosts(out, 2, host(198, 51, 100, 1)), 2);
    EXPECT_EQ(cache.newestPeerHosts(out, 0, host(198, 51, 100, 1)), 0);
}

TEST_F(HostCacheTest, NewestPeerHostsHideLanAddressesFromOutsideAskers)
{
    // The private address is the newer one, so it would come first if it were not held back from
    // an asker outside.
    cache.rememberHost(host(10, 1, 2, 3), hostServent, 500, publicNet);
    cache.rememberHost(host(203, 0, 113, 9), hostServent, 100, publicNet);

    HostAddr out[4];
    ASSERT_EQ(cache.newestPeerHosts(out, 4, host(198, 51, 100, 1)), 1);
    EXPECT_EQ(out[0], host(203, 0, 113, 9));

    // An asker with a private address of its own is told about both, newest first.
    ASSERT_EQ(cache.newestPeerHosts(out, 4, host(192, 168, 0, 2)), 2);
    EXPECT_EQ(out[0], host(10, 1, 2, 3));
}

}  // namespace
