// Two nodes in one process, each with its own settings, slots and channels,
// on one fake clock: an encoder publishes on the first; the second fetches the
// first's stream through its admin "fetch" command; a player of the second
// gets the audio that crossed both.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "node/MaintenanceThreads.h"
#include "node/Node.h"
#include "servent/ServentTable.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"
#include "support/TestFiles.h"

namespace {

// Reads until at least atLeast bytes came or the peer stopped sending for long.
std::string readSome(int fd, size_t atLeast)
{
    std::string got;
    char buf[4096];
    waitUntil(
        [&] {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, size_t(n));
            return got.size() >= atLeast;
        },
        std::chrono::seconds(20));
    return got;
}

class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.realSleep = true;  // real threads talk over real sockets; the clock keeps pace with them
        for (Node* node : {&a, &b}) {
            node->settings.setLogMask(LogSwitches::errorsBit | LogSwitches::channelBit);
            uint16_t port = freePortPair();
            ASSERT_NE(port, 0);
            node->settings.serverPort = port;
            node->settings.forceIP.set("127.0.0.1");
            node->state.ownIP = loopbackIp;
            node->settings.autoConnect = false;
            node->settings.lookupHost.set("");
            ASSERT_TRUE(node->maintenance().claimListeners());
            node->maintenance().serverPass();
        }
        a.settings.password.set("s3cret");
        for (Node* node : {&a, &b})
            ASSERT_TRUE(waitUntil([&] { return node->maintenance().listener(0)->status == Servent::statusListening; }));
    }

    void TearDown() override
    {
        if (encoder >= 0) ::close(encoder);
        if (player >= 0) ::close(player);
        for (Node* node : {&b, &a}) {
            for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) node->channels.channel(i).stopThread();
            EXPECT_TRUE(node->stop());
        }
    }

    Channel* broadcastOf(Node& node)
    {
        Channel* found = nullptr;
        waitUntil([&] {
            for (int32_t i = 0; i < ChannelManager::channelSlots && !found; ++i) {
                Channel& ch = node.channels.channel(i);
                if (ch.getStatus() == ChannelStatus::BROADCAST && ch.syncNumber != 0) found = &ch;
            }
            return found != nullptr;
        });
        return found;
    }

    static std::string idText(const Channel& ch)
    {
        char text[UniqueId::textCapacity];
        ch.info.id.toText(text, sizeof text);
        return text;
    }

    FakeServices fake;
    RecordingAppHost recorder;
    Node a{fake, recorder};
    Node b{fake, recorder};
    int encoder = -1;
    int player = -1;
};

TEST_F(TwoNodes, APlayerOfTheSecondNodeHearsTheEncoderOfTheFirst)
{
    const std::string tone = readFile(VELMORAY_SOURCE_DIR "/tests/fixtures/media/tone.mp3");
    ASSERT_GT(tone.size(), 8000u);

    // A Shoutcast-style encoder on the first node.
    encoder = connectLoopback(a.settings.serverPort);
    ASSERT_GE(encoder, 0);
    ASSERT_TRUE(sendText(encoder, "s3cret\r\n"));
    EXPECT_EQ(readSome(encoder, 20).substr(0, 3), "OK2");
    ASSERT_TRUE(sendText(encoder, "icy-name:Tone\r\nicy-br:128\r\n\r\n"));
    ASSERT_TRUE(sendText(encoder, tone));
    Channel* onA = broadcastOf(a);
    ASSERT_NE(onA, nullptr);
    EXPECT_EQ(b.channels.countChannels(), 0) << "the nodes share no channel table";

    // The second node fetches the first one's stream, asked through its own admin pages.
    const std::string source = "http://127.0.0.1:" + std::to_string(a.settings.serverPort) + "/stream/" +
                               idText(*onA) + ".mp3";
    int admin = connectLoopback(b.settings.serverPort);
    ASSERT_GE(admin, 0);
    ASSERT_TRUE(sendText(admin, "GET /admin?cmd=fetch&url=" + source + "&name=Relayed&type=MP3&bitrate=128 HTTP/1.0\r\n\r\n"));
    EXPECT_NE(readUntilClosed(admin).find("302"), std::string::npos);
    ::close(admin);
    Channel* onB = broadcastOf(b);
    ASSERT_NE(onB, nullptr);
    EXPECT_STREQ(onB->sourceUrlCopy().text(), source.c_str());

    // Keep the first node's channel fed while the player listens.
    ASSERT_TRUE(sendText(encoder, tone));
    player = connectLoopback(b.settings.serverPort);
    ASSERT_GE(player, 0);
    ASSERT_TRUE(sendText(player, "GET /stream/" + idText(*onB) + ".mp3 HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(sendText(encoder, tone));
    const std::string heard = readSome(player, 4000);
    const size_t body = heard.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << heard.substr(0, 200);
    EXPECT_EQ(heard.rfind("HTTP/1.0 200 OK", 0), 0u);
    // Whatever the player got after the headers is the tone's bytes, in order.
    const std::string audio = heard.substr(body + 4, 512);
    ASSERT_GE(audio.size(), 512u);
    EXPECT_NE(tone.find(audio), std::string::npos);
}

}  // namespace
