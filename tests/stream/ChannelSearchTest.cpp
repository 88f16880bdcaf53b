// Channel requests for a channel the node does not carry wait in a network
// search for up to three minutes. Such waits must never lock the node: a
// request whose client has gone ends within a second or two, and only half the
// slots may wait at once, so the admin pages keep answering.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel/ChannelManager.h"
#include "net/TcpSocket.h"
#include "servent/ServentTable.h"
#include "stream/StreamSession.h"
#include "support/FakeServices.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

namespace {

class ChannelSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        bed.fake().realSleep = true;  // the search waits a real second a turn, as it does in a node
        port = freeLoopbackPort();
        ASSERT_NE(port, 0);
        listener.bind(HostAddr(0, port));
    }

    void TearDown() override
    {
        for (int fd : open) ::close(fd);
        bed.stopAllSlots();
    }

    // A client whose request an incoming slot serves.
    int request(const std::string& text)
    {
        int fd = connectLoopback(port);
        if (fd < 0) return -1;
        Servent* slot = bed.table.claimSlot();
        if (!slot) {
            ::close(fd);
            return -1;
        }
        slot->acceptIncoming(listener.accept(), 0xFF);
        sendText(fd, text);
        return fd;
    }

    static std::string missingChannel(int n)
    {
        char id[33];
        std::snprintf(id, sizeof id, "%032X", n + 1);
        return std::string("GET /stream/") + id + ".mp3 HTTP/1.0\r\nUser-Agent: Player\r\n\r\n";
    }

    int32_t busySlots()
    {
        int32_t n = 0;
        for (int32_t i = 0; i < ServentTable::defaultSlots; ++i) n += bed.table.slot(i).type != Servent::typeNone;
        return n;
    }

    ServentTestBed bed;
    uint16_t port = 0;
    TcpSocket listener;
    std::vector<int> open;
};

TEST_F(ChannelSearch, ARequestWhoseClientLeftFreesItsSlotWithinSeconds)
{
    for (int n = 0; n < 10; ++n) {
        int fd = request(missingChannel(n));
        ASSERT_GE(fd, 0);
        ::close(fd);  // gone at once
    }
    EXPECT_TRUE(waitUntil([&] { return bed.table.waitingSearches == 0 && busySlots() == 0; }, std::chrono::seconds(5)))
        << busySlots() << " slots still held";
    EXPECT_TRUE(bed.logged("Search results: 0"));
}

TEST_F(ChannelSearch, OnlyHalfTheSlotsWaitAndTheAdminPagesStillAnswer)
{
    for (int n = 0; n < maxWaitingSearches; ++n) {
        int fd = request(missingChannel(n));
        ASSERT_GE(fd, 0);
        open.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return bed.table.waitingSearches == maxWaitingSearches; }));

    // One more waits nowhere: it is refused at once.
    int refused = request(missingChannel(99));
    ASSERT_GE(refused, 0);
    EXPECT_EQ(readUntilClosed(refused, std::chrono::seconds(5)).rfind("HTTP/1.0 503 Service Unavailable", 0), 0u);
    ::close(refused);

    // The node still has slots for everything else.
    int admin = request("GET /admin?page=index HTTP/1.0\r\n\r\n");
    ASSERT_GE(admin, 0);
    EXPECT_EQ(readUntilClosed(admin, std::chrono::seconds(5)).rfind("HTTP/1.0 200 OK", 0), 0u);
    ::close(admin);

    // And the waiting ones end as their clients leave.
    for (int fd : open) ::close(fd);
    open.clear();
    EXPECT_TRUE(waitUntil([&] { return bed.table.waitingSearches == 0; }, std::chrono::seconds(5)));
}

}  // namespace
