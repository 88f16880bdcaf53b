// Both sides of the peer handshake over a memory socket, on the test's thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/ChannelManager.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "node/Node.h"
#include "peer/PeerHandshake.h"
#include "peer/PeerSlots.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "support/FakeServices.h"
#include "support/MemorySocket.h"
#include "support/ServentTestBed.h"

namespace {

// Application host that keeps each notice as a kind and text pair in arrival order, so tests can
// check content, order and count. Its fixed OS name makes the x-velmoray-os header of a greeting
// predictable.
class NotifyingHost : public RecordingAppHost {
public:
    // The pair builds a string of its own, so the record does not depend on the caller's buffer
    // after the call.
    void onNotify(int kind, const char* text) override { notices.emplace_back(kind, text); }
    const char* clientOsName() override { return "Linux-Dynamic"; }
    std::vector<std::pair<int, std::string>> notices;
};

const HostAddr peerHost{ipOf(198, 51, 100, 7), 7144};

// Runs handshakes on one slot of a real node. Member order matters: the node is built on the fake
// services and the host, and slot and peer are references into the node, so they come last.
class PeerHandshake : public ::testing::Test {
protected:
    // Set in the constructor body, after the node member is built, because a new settings object
    // resets the log switches. The destructor puts the shared mask back to 0.
    PeerHandshake() { logSwitches().mask = LogSwitches::debugBit | LogSwitches::errorsBit | LogSwitches::networkBit; }
    ~PeerHandshake() override
    {
        // The destructor body runs before the members go, so the slot is emptied while its node
        // still exists.
        slot.reset(true);
        logSwitches().mask = 0;
    }

    // Resetting first lets one test run several handshakes without state left from the previous
    // one. The type is set after the reset, which would otherwise clear it. The returned pointer
    // is only borrowed, as the socket itself is moved on to the slot.
    MemorySocket* connect(const std::string& script, int32_t type = Servent::typeIn)
    {
        slot.reset(true);
        slot.type = type;
        return giveSocket(slot, std::make_unique<MemorySocket>(peerHost, script));
    }

    // The accepting side's answer, or the refusal's status number ("503"), or "error: <message>".
    std::string accept(const std::string& headers)
    {
        // Nobody answers live, so the connecting side's closing OK is scripted in advance, behind
        // the empty line that ends its headers.
        MemorySocket* sock = connect(headers + "\r\nGNUTELLA/0.6 200 OK\r\n\r\n");
        try {
            // A refusal with a status is caught ahead of the general stream error, so it comes
            // back as a bare number and not as an error text.
            peerHandshakeIn(slot, peer);
        } catch (const HTTPException& e) {
            return std::to_string(e.status);
        } catch (const StreamException& e) {
            return std::string("error: ") + e.what();
        }
        return sock->output;
    }

    std::string ownIdText() const { return UniqueId::Text(node.state.nodeId).text; }

    FakeServices fake;
    NotifyingHost host;
    Node node{fake, host};
    Servent& slot = node.servents.slot(3);
    PeerSlot& peer = *node.peerConnections().slots.find(slot);
};

TEST_F(PeerHandshake, VersionWindowIsComparedAsTextWithoutCase)
{
    // The cases bracket both ends of the window: 0.117A is below it and 0.117b inside, 0.119F
    // inside and 0.119G above. As text, 0.120 is above 0.119F because '2' follows '1' in the
    // fourth character.
    const struct {
        const char* agent;
        bool accepted;
    } cases[] = {
        {"Velmoray/0.118A", true},  {"velmoray/0.117b", true}, {"VELMORAY/0.119F", true}, {"Velmoray/0.119D", true},
        {"Velmoray/0.117A", false}, {"Velmoray/0.120", false}, {"Velmoray/0.119G", false}, {"Other/0.118A", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // An empty agent sends no User-Agent line at all, so the last case is a missing header,
        // not an empty one.
        std::string headers = c.agent[0] ? std::string("User-Agent: ") + c.agent + "\r\n" : "";
        std::string answer = accept(headers);
        if (c.accepted) {
            // rfind at position 0 matches only at the start, which makes this a prefix check;
            // later headers are left open.
            EXPECT_EQ(answer.rfind("GNUTELLA/0.6 200 OK\r\nUser-Agent: Velmoray/0.119D\r\nx-velmoray-subnet: velmoray\r\n", 0), 0u)
                << c.agent << ": " << answer;
            // The slot keeps the agent in the peer's own spelling, although the comparison ignores
            // case.
            EXPECT_STREQ(slot.agent, c.agent);
        } else {
            EXPECT_EQ(answer, "403") << c.agent;
        }
    }
}

TEST_F(PeerHandshake, AcceptingSideRefusesOtherNetworksItsOwnIdAndPeersBeyondTheLimit)
{
    const std::string agent = "User-Agent: Velmoray/0.119D\r\n";
    const std::string network = "x-velmoray-networkid: 00112233445566778899AABBCCDDEEFF\r\n";
    EXPECT_EQ(accept(agent + network), "503");

    // A private network's connection carries its ID and accepts only peers of it.
    UniqueId privateNet;
    privateNet.fromText("00112233445566778899AABBCCDDEEFF");
    // accept() cannot be used here, since it resets the slot before the handshake. The network ID
    // has to be set after that reset, and the real script is then given with a second socket.
    connect("");
    slot.networkID = privateNet;
    MemorySocket* sock = giveSocket(slot, std::make_unique<MemorySocket>(peerHost, agent + network + "\r\n\r\n"));
    ASSERT_NO_THROW(peerHandshakeIn(slot, peer));
    EXPECT_NE(sock->output.find("x-velmoray-networkid: 00112233445566778899AABBCCDDEEFF\r\n"), std::string::npos);

    EXPECT_EQ(accept(agent + "x-velmoray-id: " + ownIdText() + "\r\n"), "error: Servent loopback");

    // The other slot is made to look like a live incoming connection, which uses up the single
    // place allowed.
    node.settings.maxIncoming = 1;
    Servent& other = node.servents.slot(9);
    other.type = Servent::typeIn;
    other.status = Servent::statusConnected;
    other.thread.active = true;
    EXPECT_EQ(accept(agent), "503");
    // A priority connection gets in all the same.
    EXPECT_EQ(accept(agent + "x-velmoray-priority: 1\r\n").rfind("GNUTELLA/0.6 200 OK", 0), 0u);
    // The flag comes from the peer's header; the reset in connect() had cleared it.
    EXPECT_TRUE(peer.priority);
    other.thread.active = false;
    other.reset(false);
}

TEST_F(PeerHandshake, RootSendsItsSteeringHeadersAndTheUpdateAddressOnlyToOlderPeers)
{
    node.settings.isRoot = true;
    node.settings.useFlowControl = true;
    node.channels.minBroadcastTTL = 2;
    node.channels.maxBroadcastTTL = 6;
    node.settings.relayBroadcast = 45;
    node.settings.rootMsg.set("Welcome", StringKind::Plain);

    std::string older = accept("User-Agent: Velmoray/0.119C\r\nx-velmoray-os: linux-static\r\n");
    // The whole answer is compared, so header order counts too. 0.119C is older than this node's
    // 0.119D and gets the download line, while Remote-IP repeats the address of peerHost.
    EXPECT_EQ(older,
              "GNUTELLA/0.6 200 OK\r\n"
              "User-Agent: Velmoray/0.119D\r\n"
              "x-velmoray-subnet: velmoray\r\n"
              "x-velmoray-flowctl: 1\r\n"
              "x-velmoray-minbcttl: 2\r\n"
              "x-velmoray-maxbcttl: 6\r\n"
              "x-velmoray-relaybc: 45\r\n"
              "x-velmoray-download:" + std::string(downloadAddress(PeerOs::linuxPackage)) + "\r\n"
              "x-velmoray-msg: Welcome\r\n"
              "Remote-IP: 198.51.100.7\r\n"
              "\r\n");
    EXPECT_NE(std::string(downloadAddress(PeerOs::linuxPackage)).find(".example/"), std::string::npos);

    // An equal version gets no download line, whatever its OS, but still gets the message.
    std::string current = accept("User-Agent: Velmoray/0.119D\r\nx-velmoray-os: Win32\r\n");
    EXPECT_EQ(current.find("x-velmoray-download"), std::string::npos);
    EXPECT_NE(current.find("x-velmoray-msg: Welcome\r\n"), std::string::npos);

    // Every OS name has its own address; unknown names get the general page.
    EXPECT_EQ(peerOsFromName("WIN32-WINAMP2"), PeerOs::winampPlugin);
    EXPECT_EQ(peerOsFromName("Apple-OSX"), PeerOs::macOsX);
    EXPECT_EQ(peerOsFromName("BeOS"), PeerOs::general);
}

class OutgoingHandshake : public PeerHandshake {
protected:
    std::string answer(const std::string& headers) { return "HTTP/1.0 200 OK\r\n" + headers + "\r\n"; }

    // The written request, or the refusal's status, or "error: <message>".
    std::string greet(const std::string& reply, int32_t type, bool priority = false)
    {
        MemorySocket* sock = connect(reply, type);
        // Set after connect(), whose reset clears it, and before the handshake, which writes the
        // priority header from it.
        peer.priority = priority;
        try {
            peerHandshakeOut(slot, peer);
        } catch (const HTTPException& e) {
            return std::to_string(e.status);
        } catch (const StreamException& e) {
            return std::string("error: ") + e.what();
        }
        return sock->output;
    }

    // The values differ from those the tests set beforehand, so an obeyed header shows as a
    // change.
    const std::string rootHeaders = "User-Agent: Velmoray/0.119D\r\n"
                                    "x-velmoray-flowctl: 0\r\n"
                                    "x-velmoray-minbcttl: 3\r\n"
                                    "x-velmoray-maxbcttl: 9\r\n"
                                    "x-velmoray-relaybc: 77\r\n"
                                    "x-velmoray-download:http://www.velmoray.example/new\r\n"
                                    "x-velmoray-msg: Hello peers\r\n"
                                    "Remote-IP: 203.0.113.9\r\n";
};

TEST_F(OutgoingHandshake, ConnectingSideNamesItselfAndEndsWithOk)
{
    // The output holds both things this side writes: the request, and the closing OK sent once the
    // reply is accepted.
    std::string sent = greet(answer("User-Agent: Velmoray/0.118A\r\n"), Servent::typeOut, true);
    EXPECT_EQ(sent, "VELMORAY CONNECT/0.1\r\n"
                    "User-Agent: Velmoray/0.119D\r\n"
                    "x-velmoray-subnet: velmoray\r\n"
                    "x-velmoray-priority: 1\r\n"
                    "x-velmoray-id: " + ownIdText() + "\r\n"
                    "x-velmoray-os: Linux-Dynamic\r\n"
                    "\r\n"
                    "GNUTELLA/0.6 200 OK\r\n"
                    "\r\n");
    EXPECT_STREQ(slot.agent, "Velmoray/0.118A");
}

TEST_F(OutgoingHandshake, FailuresAreRefusalsOfTheirOwnKind)
{
    // A status other than 200 surfaces as a plain stream error, while an unsuitable agent or
    // network is a refusal with a status of its own.
    EXPECT_EQ(greet("HTTP/1.0 503 Service Unavailable\r\n\r\n", Servent::typeOut), "error: Unexpected HTTP response");
    // No agent of this kind answered.
    EXPECT_EQ(greet(answer("Server: Other\r\n"), Servent::typeOut), "401");
    EXPECT_EQ(greet(answer("User-Agent: Velmoray/0.120\r\n"), Servent::typeOut), "401");
    EXPECT_EQ(greet(answer("User-Agent: Velmoray/0.119D\r\nx-velmoray-networkid: 00112233445566778899AABBCCDDEEFF\r\n"),
                    Servent::typeOut),
              "503");
}

TEST_F(OutgoingHandshake, ABootstrapConnectionObeysTheRootAndAnOrdinaryOneDoesNot)
{
    NodeSettings& sm = node.settings;
    sm.useFlowControl = true;
    sm.relayBroadcast = 120;
    // The ordinary connection goes first, so untouched settings and an empty notice list prove the
    // headers were ignored.
    greet(answer(rootHeaders), Servent::typeOut);
    EXPECT_TRUE(sm.useFlowControl);
    EXPECT_EQ(sm.relayBroadcast, 120);
    EXPECT_TRUE(host.notices.empty());

    // With no fixed address, the Remote-IP value may become the node's own.
    sm.forceIP.clear();
    ASSERT_EQ(greet(answer(rootHeaders), Servent::typeLookup).rfind("VELMORAY CONNECT/0.1\r\n", 0), 0u);
    EXPECT_FALSE(sm.useFlowControl);
    EXPECT_EQ(node.channels.minBroadcastTTL, 3);
    EXPECT_EQ(node.channels.maxBroadcastTTL, 9);
    EXPECT_EQ(sm.relayBroadcast, 77);
    EXPECT_STREQ(sm.rootMsg.get().text(), "Hello peers");
    EXPECT_STREQ(node.state.updateURL.get().text(), "http://www.velmoray.example/new");
    EXPECT_EQ(node.state.ownIP, ipOf(203, 0, 113, 9));
    ASSERT_EQ(host.notices.size(), 2u);
    EXPECT_EQ(host.notices[0].first, 1);  // the update notice
    EXPECT_EQ(host.notices[1], std::make_pair(2, std::string("Hello peers")));

    // The same message again is no news; a known update address is kept.
    greet(answer(rootHeaders + "x-velmoray-download:http://www.velmoray.example/other\r\n"), Servent::typeLookup);
    // This reply carries two download headers, the known address and then another, and neither
    // causes a notice or a replacement.
    EXPECT_EQ(host.notices.size(), 2u);
    EXPECT_STREQ(node.state.updateURL.get().text(), "http://www.velmoray.example/new");

    // With ignoreRootMsg only the reported address is taken, and forceIP keeps even that.
    sm.ignoreRootMsg = true;
    sm.relayBroadcast = 5;
    sm.forceIP.set("127.0.0.1");
    // The earlier greeting left the reported address here, so without this step an ignored
    // Remote-IP would look the same as an accepted one.
    node.state.ownIP = loopbackIp;
    greet(answer(rootHeaders), Servent::typeLookup);
    EXPECT_EQ(sm.relayBroadcast, 5);
    EXPECT_EQ(node.state.ownIP, loopbackIp);
}

}  // namespace
