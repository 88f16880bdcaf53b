// The node's sockets: every one its services make leads through the proxy the
// node's own settings name, read when the socket opens; a node gone leaves the
// services without its factory.

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "core/TextUtil.h"
#include "net/ProxySocket.h"
#include "node/Node.h"
#include "platform/LinuxServices.h"
#include "support/FakeServices.h"

namespace {

TEST(NodeSockets, OutgoingSocketsFollowTheNodesProxySettingsWhileItLives)
{
    LinuxServices platform;
    RecordingAppHost recorder;
    {
        Node node(platform, recorder);
        std::unique_ptr<Socket> socket = platform.createSocket();
        ASSERT_NE(dynamic_cast<ProxySocket*>(socket.get()), nullptr);
        EXPECT_EQ(socket->counted, &platform);

        // A setting changed now is what the next socket's open reads: an
        // unknown kind of proxy refuses to open instead of going anywhere.
        node.settings.proxyType = 7;
        node.settings.proxyHost.set("127.0.0.1");
        std::unique_ptr<Socket> next = platform.createSocket();
        try {
            next->open(HostAddr(0x7F000001u, 9));
            ADD_FAILURE() << "opened despite an unknown proxy type";
        } catch (const SockException& e) {
            EXPECT_STREQ(e.what(), "Invalid proxy settings");
        }
        EXPECT_EQ(node.settings.proxyPort, -1);

        node.settings.proxyType = NodeSettings::proxySocks5;
        platform.createSocket()->open(HostAddr(0x7F000001u, 9));
        EXPECT_EQ(node.settings.proxyPort, 1080) << "the default port, filled in for good";
    }
    EXPECT_EQ(platform.createSocket(), nullptr) << "the node's factory went with it";
}

}  // namespace
