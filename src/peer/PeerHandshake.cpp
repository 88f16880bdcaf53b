/*
 * Runs the text exchange that opens a peer connection, from either end. The outgoing side sends
 * its request line and headers, reads the status and headers that come back, and confirms with a
 * status line of its own; the incoming side reads headers, replies, then reads that confirmation.
 * Both ends collect what the peer says through one header loop and judge it only after the empty
 * line, because headers may come in any order. The two functions mirror each other, so a line
 * added, dropped or moved in one needs its counterpart in the other. On a LOOKUP connection the
 * answering root's headers also change this node's settings and state.
 */
#include "peer/PeerHandshake.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "channel/ChannelManager.h"
#include "core/AppHost.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/TextUtil.h"
#include "core/UniqueId.h"
#include "core/Version.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"
#include "peer/PeerSlots.h"
#include "servent/NodeContext.h"
#include "servent/RequestReply.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

constexpr const char* agentPrefix = "Velmoray/";
constexpr const char* oldestAccepted = "0.117B";
constexpr const char* newestAccepted = "0.119F";
constexpr const char* peerStatusOk = "GNUTELLA/0.6 200 OK";
constexpr const char* subnetName = "velmoray";

// Each name serves both for sending and for matching received lines. The colon is part of it, so a
// longer header name that merely begins the same does not match.
constexpr const char* hdrSubnet = "x-velmoray-subnet:";
constexpr const char* hdrPriority = "x-velmoray-priority:";
constexpr const char* hdrNetworkId = "x-velmoray-networkid:";
constexpr const char* hdrNodeId = "x-velmoray-id:";
constexpr const char* hdrOs = "x-velmoray-os:";
constexpr const char* hdrFlowCtl = "x-velmoray-flowctl:";
constexpr const char* hdrMinBcTtl = "x-velmoray-minbcttl:";
constexpr const char* hdrMaxBcTtl = "x-velmoray-maxbcttl:";
constexpr const char* hdrRelayBc = "x-velmoray-relaybc:";
constexpr const char* hdrDownload = "x-velmoray-download:";
constexpr const char* hdrMsg = "x-velmoray-msg:";
constexpr const char* hdrRemoteIp = "Remote-IP:";

// Shown by the front end when a root says a newer version exists.
constexpr const char* updateNotice =
    "新しいﾊﾞｰｼﾞｮﾝが入手できます。ここをｸﾘｯｸしてｸﾗｲｱﾝﾄをｱｯﾌﾟﾃﾞｰﾄしてください";
constexpr int notifyUpdate = 1;
constexpr int notifyRootMessage = 2;

// Compares only the first strlen(name) characters and ignores case, so "remote-ip" matches a line
// sent as "Remote-IP: ...".
bool headerIs(const HttpStream& in, const char* name) { return strncasecmp(in.line, name, std::strlen(name)) == 0; }

// Gives an empty string for a header without a value, so callers can pass the result on without a
// null check.
const char* valueOf(const HttpStream& in) { return in.headerValue() ? in.headerValue() : ""; }

// The network ID as its 32 hex digits, or empty for the public network.
struct NetworkIdText {
    explicit NetworkIdText(const UniqueId& id)
    {
        // A zero ID leaves the buffer empty; both handshakes test text[0] and then leave the
        // network header out.
        if (id.isNonZero()) id.toText(text, sizeof text);
    }
    char text[UniqueId::textCapacity] = {};
};

// Reads the headers up to the empty line, logging each as it arrives; the
// caller's test sees every line.
template <typename Test>
void readPeerHeaders(HttpStream& in, Test&& test)
{
    char shown[firstLineCapacity];
    while (in.readHeader()) {
        // Logged before the test runs, so a line that makes the test throw is still in the log.
        // The line goes through "%s" because the peer wrote it and it may contain percent signs.
        headerLineForLog(in.line, shown, sizeof shown);
        logDebugMessage("%s", shown);
        test();
    }
}

// Both flags stay false until a recognised agent header arrives, so a peer that sends none fails
// the version check.
struct PeerAgent {
    bool versionOK = false;
    bool needsDownload = false;
};

// The agent text is stored on the slot even when its prefix is foreign; only the version flags
// then stay false. A repeated header replaces the earlier result.
PeerAgent takeAgent(Servent& slot, const char* value)
{
    slot.setAgent(value);
    PeerAgent agent;
    if (const char* version = agentVersionText(value)) {
        agent.versionOK = isAcceptedPeerVersion(version);
        agent.needsDownload = needsUpdate(version);
    }
    return agent;
}

// What a LOOKUP connection takes from the root it bootstraps from.
void obeyRoot(NodeContext& node, HttpStream& in)
{
    NodeSettings& sm = node.settings;
    const char* value = valueOf(in);
    // Handled ahead of the ignoreRootMsg test: the node learns its address even when it ignores
    // the root's other headers. A fixed forceIP takes precedence over the report.
    if (headerIs(in, "remote-ip")) {
        if (!sm.forceIP.isEmpty()) return;
        HostAddr reported;
        reported.fromIPText(value, NodeSettings::defaultPort);
        if (reported.ip != node.state.ownIP.load(std::memory_order_relaxed)) {
            logDebugMessage("Got new IP: %s", value);
            node.state.ownIP.store(reported.ip, std::memory_order_relaxed);
        }
        return;
    }
    if (sm.ignoreRootMsg) return;
    if (headerIs(in, hdrFlowCtl)) {
        sm.useFlowControl = textToInt(value) != 0;
    } else if (headerIs(in, hdrMsg)) {
        // The front end is notified only when the text differs, not on each lookup that repeats
        // the same message.
        if (!sm.rootMsg.equals(value)) {
            sm.rootMsg.set(value, StringKind::Plain);
            node.host.onNotify(notifyRootMessage, sm.rootMsg.get().text());
        }
    } else if (headerIs(in, hdrDownload)) {
        // The first address received is kept, and later ones neither replace it nor notify again
        // while it is set.
        if (node.state.updateURL.isEmpty()) {
            node.state.updateURL.set(value);
            node.host.onNotify(notifyUpdate, updateNotice);
        }
    } else if (headerIs(in, hdrMinBcTtl)) {
        node.channels.minBroadcastTTL = textToInt(value);
    } else if (headerIs(in, hdrMaxBcTtl)) {
        node.channels.maxBroadcastTTL = textToInt(value);
    } else if (headerIs(in, hdrRelayBc)) {
        sm.relayBroadcast = textToInt(value);
    }
}

}  // namespace

// The result points into agent and lives only as long as that text; it is null for a foreign
// prefix. "Velmoray/0.118A" yields "0.118A".
const char* agentVersionText(const char* agent)
{
    size_t n = std::strlen(agentPrefix);
    return strncasecmp(agent, agentPrefix, n) == 0 ? agent + n : nullptr;
}

// Compares as text, both ends included. "0.118A" lies between the bounds, while "0.1200" sorts
// after "0.119F" and is refused, as is "0.119F" with anything appended.
bool isAcceptedPeerVersion(const char* version)
{
    return strcasecmp(version, oldestAccepted) >= 0 && strcasecmp(version, newestAccepted) <= 0;
}

bool needsUpdate(const char* version) { return strcasecmp(version, velmorayVersion) < 0; }

PeerOs peerOsFromName(const char* name)
{
    static constexpr struct {
        const char* name;
        PeerOs os;
    } names[] = {{"Linux-Dynamic", PeerOs::linuxPackage}, {"Linux-Static", PeerOs::linuxPackage}, {"Win32", PeerOs::windows},
                 {"Apple-OSX", PeerOs::macOsX},       {"Win32-WinAmp2", PeerOs::winampPlugin}};
    // Whole names are compared, so "Win32" cannot catch "Win32-WinAmp2" and the table's order does
    // not matter.
    for (const auto& entry : names)
        if (strcasecmp(name, entry.name) == 0) return entry.os;
    return PeerOs::general;
}

const char* downloadAddress(PeerOs os)
{
    switch (os) {
    case PeerOs::linuxPackage: return "http://www.velmoray.example/download/velmoray-linux.tar.gz";
    case PeerOs::windows: return "http://www.velmoray.example/download/velmoray-setup.exe";
    case PeerOs::macOsX: return "http://www.velmoray.example/download/velmoray-osx.dmg";
    case PeerOs::winampPlugin: return "http://www.velmoray.example/download/velmoray-winamp.exe";
    default: return "http://www.velmoray.example/download.html";
    }
}

void peerHandshakeOut(Servent& slot, PeerSlot& peer)
{
    NodeContext& node = slot.node();
    NodeSettings& sm = node.settings;
    Socket* sock = slot.socket();
    if (!sock) throw StreamException("Not connected");
    sock->timeout = Servent::connectTimeout;

    NetworkIdText network(slot.networkID);
    UniqueId::Text nodeId(node.state.nodeId);
    sock->writeLine("%s", sm.gnutellaMode ? "GNUTELLA CONNECT/0.6" : "VELMORAY CONNECT/0.1");
    sock->writeLine("%s %s", headerUserAgent, velmorayAgent);
    sock->writeLine("%s %s", hdrSubnet, subnetName);
    if (peer.priority) sock->writeLine("%s %d", hdrPriority, 1);
    if (network.text[0]) sock->writeLine("%s %s", hdrNetworkId, network.text);
    // Lets the answering end notice that a node has connected to itself.
    sock->writeLine("%s %s", hdrNodeId, nodeId.text);
    sock->writeLine("%s %s", hdrOs, node.host.clientOsName());
    // The empty line ends the headers; the other end keeps reading until it arrives.
    sock->writeLine("%s", "");

    HttpStream in(sock);
    char status[firstLineCapacity];
    sock->readLine(status, sizeof status);
    // The code is taken after the first space: "GNUTELLA/0.6 200 OK" gives 200. A line with no
    // space is refused like a wrong code.
    const char* code = std::strchr(status, ' ');
    if (!code || textToInt(code + 1) != 200) {
        logErrorMessage("Unexpected HTTP: %s", status);
        throw StreamException("Unexpected HTTP response");
    }

    bool versionOK = false;
    UniqueId peerNetworkID;
    // Only a LOOKUP connection obeys root headers; on other outgoing connections they are read and
    // ignored.
    bool fromRoot = slot.type == Servent::typeLookup;
    readPeerHeaders(in, [&] {
        if (headerIs(in, headerUserAgent)) {
            versionOK = takeAgent(slot, valueOf(in)).versionOK;
        } else if (headerIs(in, hdrNetworkId)) {
            peerNetworkID.fromText(valueOf(in));
        } else if (fromRoot) {
            obeyRoot(node, in);
        }
    });

    if (!peerNetworkID.equals(slot.networkID)) refuseRequest(503);
    if (!versionOK) refuseRequest(401);
    // The confirmation that peerHandshakeIn reads last, before its packet loop starts.
    sock->writeLine("%s", peerStatusOk);
    sock->writeLine("%s", "");
}

void peerHandshakeIn(Servent& slot, PeerSlot& peer)
{
    NodeContext& node = slot.node();
    NodeSettings& sm = node.settings;
    Socket* sock = slot.socket();
    if (!sock) throw StreamException("Not connected");
    sock->timeout = Servent::connectTimeout;

    HttpStream in(sock);
    PeerAgent agent;
    UniqueId peerNetworkID;
    PeerOs os = PeerOs::general;
    readPeerHeaders(in, [&] {
        const char* value = valueOf(in);
        if (headerIs(in, headerUserAgent)) {
            agent = takeAgent(slot, value);
        } else if (headerIs(in, hdrNetworkId)) {
            peerNetworkID.fromText(value);
        } else if (headerIs(in, hdrPriority)) {
            peer.priority = textToInt(value) != 0;
        } else if (headerIs(in, hdrNodeId)) {
            UniqueId claimed;
            claimed.fromText(value);
            // A zero ID does not count as a match. The throw leaves the header loop at once,
            // before any reply is written.
            if (claimed.isNonZero() && claimed.equals(node.state.nodeId)) throw StreamException("Servent loopback");
        } else if (headerIs(in, hdrOs)) {
            os = peerOsFromName(value);
        }
    });

    if (!peerNetworkID.equals(slot.networkID)) refuseRequest(503);
    // Read once so that both tests below use the same value. Zero means no limit; with a limit of
    // 8 and 8 already connected, a peer without priority gets 503.
    int32_t maxIncoming = sm.maxIncoming;
    if (!peer.priority && maxIncoming != 0 && node.servents.countConnected(Servent::typeIn) >= maxIncoming)
        refuseRequest(503);
    if (!agent.versionOK) refuseRequest(403);

    NetworkIdText network(slot.networkID);
    sock->writeLine("%s", peerStatusOk);
    sock->writeLine("%s %s", headerUserAgent, velmorayAgent);
    sock->writeLine("%s %s", hdrSubnet, subnetName);
    // The connecting end compares this with its own network ID, so leaving it out on a private
    // network would make that end refuse.
    if (network.text[0]) sock->writeLine("%s %s", hdrNetworkId, network.text);
    // A root sends these to every peer it accepts, though the receiver acts on them only on a
    // LOOKUP connection.
    if (sm.isRoot) {
        sock->writeLine("%s %d", hdrFlowCtl, sm.useFlowControl ? 1 : 0);
        sock->writeLine("%s %d", hdrMinBcTtl, int(node.channels.minBroadcastTTL));
        sock->writeLine("%s %d", hdrMaxBcTtl, int(node.channels.maxBroadcastTTL));
        sock->writeLine("%s %d", hdrRelayBc, int(sm.relayBroadcast));
        if (agent.needsDownload) sock->writeLine("%s%s", hdrDownload, downloadAddress(os));
        sock->writeLine("%s %s", hdrMsg, sm.rootMsg.get().text());
    }
    char peerIp[20];
    slot.remoteHost().ipText(peerIp, sizeof peerIp);
    // Tells the peer its address as seen from here, which obeyRoot can take as the node's own.
    sock->writeLine("%s %s", hdrRemoteIp, peerIp);
    sock->writeLine("%s", "");

    // The peer's answer: its status line and headers, up to the empty line.
    while (in.readHeader()) {
    }
}
