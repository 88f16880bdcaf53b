#include "channel/ChannelRelay.h"

#include <cstdio>
#include <memory>

#include "channel/Channel.h"
#include "channel/ChannelAttempt.h"
#include "channel/ChannelContext.h"
#include "settings/ChannelSettings.h"
#include "channel/ChannelNetwork.h"
#include "channel/HitListTable.h"
#include "channel/PacketStreamReader.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/SystemServices.h"
#include "core/ThreadRecord.h"
#include "core/Version.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

[[noreturn]] void failNoSocket(int32_t index)
{
    char message[GeneralException::maxMessage + 1];
    std::snprintf(message, sizeof message, "Ch.%d cannot create socket", int(index));
    throw StreamException(message);
}

}  // namespace

ChannelRelay::ChannelRelay(Channel& channel) : ch(channel), cm(*channel.context) {}

ChannelRelay::ReceiveEnd::~ReceiveEnd()
{
    relay.receivedBefore = true;
    relay.receivedUntil = relay.cm.sys.getTime();
}

int ChannelRelay::threadMain(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    ChannelRelay(guard.owner).run();
    return 0;
}

bool ChannelRelay::active() const { return ch.thread.active.load(std::memory_order_relaxed); }

void ChannelRelay::run()
{
    const UniqueId id = ch.infoId();
    cm.hitLists().markHitListUsed(id, true);
    logChannelMessage("Ch.%d started: %s", ch.index.load(), ch.infoCopy().name.text());

    while (active()) {
        if (!waitWhileIdle()) break;
        if (!chooseUpstream()) break;
        relayFromUpstream();
        if (active()) cm.sys.sleep(cm.settings.idleSleepTime.load(std::memory_order_relaxed));
    }

    logChannelMessage("Ch.%d closed", ch.index.load());
    cm.hitLists().markHitListUsed(id, false);
}

bool ChannelRelay::waitWhileIdle()
{
    ch.idleSince = cm.sys.getTime();
    ch.setStatus(ChannelStatus::IDLE);
    while (true) {
        const uint64_t seen = cm.relayWake.mark();
        if (!ch.checkIdle()) break;
        // A player, a downstream node or a stop rings; a kept flag set
        // meanwhile is seen within the second.
        cm.relayWake.wait(cm.sys, seen, restDelay);
        if (!active()) return false;
    }
    return active();
}

ChannelHit ChannelRelay::pickHit()
{
    const UniqueId id = ch.infoId();
    const uint32_t maxHops = uint32_t(cm.channelSettings.maxPushHops.load(std::memory_order_relaxed));
    HitListTable& lists = cm.hitLists();
    ChannelHit hit = lists.chooseHit(id, false, maxHops);
    // Only a node that accepts connections itself may ask firewalled hosts to connect back.
    const bool reachable = cm.state.firewallState.load(std::memory_order_relaxed) == NodeSettings::firewallOff;
    if (hit.isEmpty() && reachable) hit = lists.chooseHit(id, true, maxHops);
    return hit;
}

bool ChannelRelay::chooseUpstream()
{
    const UniqueId id = ch.infoId();
    const HostAddr own = cm.state.ownHost();
    bool searchSent = false;
    uint32_t sentAt = 0;
    while (true) {
        const uint64_t seen = cm.relayWake.mark();
        ChannelHit hit = pickHit();
        if (!hit.isEmpty() && hit.host == own) {
            // Never this node itself. Left in the list it would be chosen again
            // on every turn and hide the hosts behind it.
            cm.hitLists().dropHost(id, hit.host);
            continue;
        }
        if (!hit.isEmpty() && cm.network().relaysFromHere(id, hit.host.ip)) {
            // That node takes the channel from here: two relays feeding each
            // other have no source between them. Its hit comes back with its
            // next announcement, and is taken once it has another upstream.
            cm.hitLists().dropHost(id, hit.host);
            continue;
        }
        if (!hit.isEmpty()) {
            ch.setUpstream(hit);
            return true;
        }
        ch.setStatus(ChannelStatus::SEARCH);
        // A query that went out on a connection just dying (the old upstream's
        // own) is lost; asked again now and then, a long search still ends.
        const uint32_t now = cm.sys.getTime();
        if (searchSent && now - sentAt >= searchRepeatSeconds) searchSent = false;
        if (!searchSent) {
            logChannelMessage("Ch.%d search..", ch.index.load());
            searchSent = cm.network().sendChannelQuery(ch.infoCopy()) > 0;
            sentAt = now;
        }
        // Until a hit arrives or the channel is stopped; the repeat above is
        // counted in seconds.
        cm.relayWake.wait(cm.sys, seen, restDelay);
        if (!active()) return false;
    }
}

bool ChannelRelay::needsPush(const ChannelHit& hit) const
{
    if (!hit.firewalled) return false;
    return !(cm.state.ownHost().isLocalTraffic() && hit.host.isLocalTraffic());
}

void ChannelRelay::relayFromUpstream()
{
    const int32_t n = ch.index;
    const ChannelHit hit = ch.upstreamCopy();
    ChannelAttempt connections(ch);
    try {
        if (needsPush(hit)) {
            if (!connectByPush(hit)) return;
        } else {
            connectDirect(hit);
        }
        Socket& sock = *ch.sock;
        requestStream(sock);

        // An upstream that brings nothing new for a few packets' time goes
        // (see the packet-stream reader), a silent one as soon.
        sock.timeout = PacketStreamReader::progressSeconds(ch.infoCopy().bitrate) * 1000;
        // What an earlier upstream left in the ring is stale once the channel
        // has gone without packets for a while: players that join from here on
        // start with this upstream's. Packets a moment old are not: a relay that
        // goes back to its upstream after a short idle keeps them for joiners.
        const uint32_t now = cm.sys.getTime();
        if (!receivedBefore || now - receivedUntil > staleAfterSeconds) {
            // So is a packet the earlier upstream left half sent.
            ch.packets.dropPartial();
            ch.freshFrom = ch.packets.nextNumber();
        }
        ch.setStatus(ChannelStatus::RECEIVE);
        ch.setStartTime();
        logChannelMessage("Ch.%d Ready", n);
        ch.setInput(&sock);
        ReceiveEnd noteEnd(*this);
        ch.runReader();

        if (cm.settings.autoRelayKeep.load(std::memory_order_relaxed) == 1) ch.stayConnected = true;
        ch.setStatus(ChannelStatus::CLOSE);
        logChannelMessage("Ch.%d Closed", n);
    } catch (const GeneralException& e) {
        cm.hitLists().dropHost(ch.infoId(), hit.host);
        ch.setStatus(ChannelStatus::ABORT);
        logErrorMessage("Ch.%d aborted: %s", n, e.what());
    }
}

bool ChannelRelay::connectByPush(const ChannelHit& hit)
{
    const HostAddr own = cm.state.ownHost();
    if (!own.isSet() || own.isLocalhost()) throw StreamException("No Server, unable to ask for push.");

    ch.setStatus(ChannelStatus::REQUEST);
    cm.sys.sleep(pushRequestPause);
    logChannelMessage("Ch.%d Push request", ch.index.load());

    ch.pushWaitIndex = hit.index;
    if (std::unique_ptr<Socket> stale = ch.takePushSocket()) stale->close();

    const int32_t tries = cm.channelSettings.pushTries.load(std::memory_order_relaxed);
    const int32_t polls = cm.channelSettings.pushTimeout.load(std::memory_order_relaxed) + 1;
    const UniqueId id = ch.infoId();
    const uint32_t maxHops = uint32_t(cm.channelSettings.maxPushHops.load(std::memory_order_relaxed));
    for (int32_t attempt = 1; attempt <= tries; ++attempt) {
        logNetworkMessage("Push-request try %d", int(attempt));
        cm.network().sendPush(hit, own);
        for (int32_t poll = 0; poll < polls; ++poll) {
            const uint64_t seen = cm.relayWake.mark();
            if (!active()) return false;
            if (ch.bumped.exchange(false, std::memory_order_relaxed)) throw StreamException("Bumped");
            if (std::unique_ptr<Socket> given = ch.takePushSocket()) {
                ch.setStatus(ChannelStatus::CONNECT);
                given->timeout = readTimeout;
                ch.setSocket(std::move(given));
                return true;
            }
            // A host that can be reached directly beats waiting out the push
            // (after a partition, the hits of the other side come back): the
            // wait ends and the next turn takes it. The pushed host stays known.
            if (!cm.hitLists().chooseHit(id, false, maxHops).isEmpty()) {
                logChannelMessage("Ch.%d push wait ended: a direct host is known", ch.index.load());
                return false;
            }
            // Woken early by a hit stored meanwhile.
            cm.relayWake.wait(cm.sys, seen, pushPollInterval);
        }
    }
    throw StreamException("Push timeout");
}

void ChannelRelay::connectDirect(const ChannelHit& hit)
{
    std::unique_ptr<Socket> socket = cm.sys.createSocket();
    if (!socket) failNoSocket(ch.index);
    Socket* sock = socket.get();
    ch.setSocket(std::move(socket));
    ch.setStatus(ChannelStatus::CONNECT);
    sock->timeout = readTimeout;
    sock->open(hit.host);
    char ip[20];
    hit.host.ipText(ip, sizeof ip);
    logChannelMessage("Ch.%d connect to %s", ch.index.load(), ip);
    sock->connect();
}

void ChannelRelay::requestStream(Socket& sock)
{
    UniqueId::Text id(ch.infoId());
    sock.writeLine("GET /channel/%s HTTP/1.0", id.text);
    sock.writeLine("%s %s", headerUserAgent, velmorayAgent);
    sock.writeLine("%s", "");

    HttpStream http(&sock);
    http.expectStatus(200);
    RelayPath path;
    while (http.readHeader()) {
        logChannelMessage("Ch.%d GET: %s", ch.index.load(), http.line);
        if (http.lineHasHeader(RelayPath::header)) path.parse(http.headerValue());
    }
    // That stream comes round through this node: taken, it would feed itself.
    if (path.contains(cm.state.nodeId)) throw StreamException("Relay loop");
    // A changed path ends the streams of the nodes relaying from here, which
    // then ask again and learn it (see Channel::pathGeneration).
    ch.setUpstreamPath(path);
}
