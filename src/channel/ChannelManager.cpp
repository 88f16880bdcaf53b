/*
 * Keeps a fixed table of channel slots and does the node-wide work on them: claiming slots,
 * finding hosts for relays, announcing, expiring hits and stopping idle channels. A slot is
 * claimed by newChannel and then given a thread through startRelaying, startFind or startFromUrl.
 * Hits enter through storeHit, which rings relayWake, and that wakes a findOrRelay call waiting
 * for a host. Periodic work runs from housekeeping, which measures its intervals against times
 * held in the manager. Destruction asks the channel threads to end and frees the tables only once
 * they have.
 */
#include "channel/ChannelManager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "channel/ChannelNetwork.h"
#include "core/LocalFileStream.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Where queries and hits go while the node has no peer network: nowhere.
class NoNetwork : public ChannelNetwork {
public:
    int32_t sendChannelQuery(const ChannelInfo&) override { return 0; }
    // The result is the number of servents reached, which announceChannels logs, so 0 is the true
    // answer here.
    int32_t sendChannelHit(Channel&, const HitAnnouncement&, Servent*) override { return 0; }
};

// Stands in whenever no real network is set, so the pointer behind network() is never null and
// callers need no check.
NoNetwork noNetwork;

// A slot whose thread has been started and has not ended yet.
bool hasThread(const Channel& ch)
{
    // Goes by the role alone: a slot left at ALLOCATED by newChannel does not count, so the
    // destructor does not wait for it.
    ChannelRole r = ch.getRole();
    return r == ChannelRole::BROADCAST || r == ChannelRole::RELAY;
}

// One allowance shared by all slots, not five seconds for each.
constexpr auto threadEndWait = std::chrono::seconds(5);

}  // namespace

// Built without zero-filling the packet and block buffers, which are written before they are read.
ChannelManager::ChannelManager(SystemServices& services, NodeSettings& nodeSettings, NodeState& nodeState,
                               AppHost& frontEnd)
    : ChannelSettings(services),
      ChannelContext(services, nodeSettings, nodeState, frontEnd, *this, noNetwork),
      tables(std::make_unique_for_overwrite<Tables>())
{
    for (Channel& ch : tables->channels) {
        ch.context = this;
        ch.packets.attach(sys);
        ch.reset();
    }
    tables->hitLists.attach(sys, host);
    searchQuery.init();

    lastSearchHitTime = 0;
    lastAutoQueryTime = 0;
    lastAnnounceTime = 0;
    searching = false;
}

void ChannelManager::setReaderWakeups(ReaderWakeups* threads)
{
    for (Channel& ch : tables->channels) ch.packets.attachWakeups(threads);
}

ChannelManager::~ChannelManager()
{
    // All flags are cleared before any waiting, so the threads wind down side by side and the
    // total wait is about that of the slowest.
    for (Channel& ch : tables->channels) ch.thread.active = false;
    auto deadline = std::chrono::steady_clock::now() + threadEndWait;
    for (Channel& ch : tables->channels) {
        while (hasThread(ch)) {
            if (std::chrono::steady_clock::now() > deadline) {
                // A thread still runs on the slots: leave them to it.
                (void)tables.release();
                // The remaining slots are not waited for either. The released tables stay
                // allocated for the rest of the process, since a running thread still uses its
                // slot.
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The thread resets the slot before it lets go of its lock.
        std::lock_guard<std::mutex> ended(ch.thread.lock);
    }
}

void ChannelManager::setSettingsFile(const char* path)
{
    std::lock_guard<std::mutex> guard(settingsFileLock);
    // A null path is stored as an empty one, because a std::string must not be assigned from null.
    settingsFile = path ? path : "";
}

bool ChannelManager::isSettingsFile(const LocalFileStream& file) const
{
    // The path is copied under the lock and the file looked up after it is released, so
    // setSettingsFile never waits for the file system.
    std::string path;
    {
        std::lock_guard<std::mutex> guard(settingsFileLock);
        path = settingsFile;
    }
    // Compared as files, not names: a link or another spelling of the path is the same file.
    const LocalFileStream::Identity settings = LocalFileStream::identityOf(path.c_str());
    // An inode of 0 is taken as no identity, so a settings path without one matches nothing, not
    // even a file that also reports 0.
    return settings.inode != 0 && settings == file.identity();
}

// Leaves lastAnnounceTime alone, so this extra round does not put off the regular one in
// housekeeping.
void ChannelManager::announceNow() { announceChannels(nullptr, minBroadcastTTL, maxBroadcastTTL); }

void ChannelManager::setNetwork(ChannelNetwork* replacement)
{
    // Only the pointer is kept, not ownership: the replacement must stay alive for as long as a
    // thread may still call network(). Passing null goes back to noNetwork.
    net.store(replacement ? replacement : &noNetwork, std::memory_order_relaxed);
}

HitAnnouncement ChannelManager::ownAnnouncement(int32_t ttl) const
{
    HitAnnouncement hit;
    hit.host = state.ownHost();
    // Unknown counts as firewalled: nobody has shown the node reachable yet.
    hit.firewalled = state.firewallState.load(std::memory_order_relaxed) != NodeSettings::firewallOff;
    // Asked with a bitrate of 0, for the node as a whole; announceChannels replaces this for each
    // channel with isBusyFor.
    hit.busy = network().isBusy(0);
    hit.stable = state.streamsServed.load(std::memory_order_relaxed) > 0;
    hit.ttl = ttl;
    return hit;
}

bool ChannelManager::isBusyFor(const Channel& ch) const
{
    // The bitrate is read under the channel's lock and the lock let go before the network is
    // asked.
    const int32_t kbits = ch.readInfo([](const ChannelInfo& i) { return i.bitrate; });
    return ch.isFull() || network().isBusy(kbits);
}

// ---- Slots and lookups -------------------------------------------------------

Channel* ChannelManager::newChannel(const ChannelInfo& info, const char* mount, int32_t keepFree)
{
    // Held from the count to the role change, so two callers cannot claim the same slot or both
    // use up the last one above the reserve.
    std::lock_guard<std::mutex> guard(lock);
    int32_t free = 0;
    for (const Channel& ch : tables->channels) free += !ch.isInUse();
    // With keepFree 2, three free slots allow a claim that leaves two, while two free slots refuse
    // it. With 0 only a full table refuses.
    if (free <= keepFree) return nullptr;
    for (int32_t i = 0; i < channelSlots; ++i) {
        Channel& ch = channel(i);
        if (ch.isInUse()) continue;
        // The description may be copied from a hit list or a settings entry, so the play state is
        // cleared: this channel has not started yet.
        ch.updateInfo([&info](ChannelInfo& own) {
            own = info;
            own.playStartTime = 0;
            own.playing = 0;
        });
        if (mount) ch.setMount(mount);
        // Numbers start at 1, so the first slot is channel 1 in logs and for channelByIndex.
        ch.index = i + 1;
        ch.setStatus(ChannelStatus::WAIT);
        // Stored last and with release order: a thread that reads the role with acquire order also
        // sees the description, mount, index and status set above. The slot has no thread yet, so
        // the caller must start one.
        ch.role.store(ChannelRole::ALLOCATED, std::memory_order_release);
        return &ch;
    }
    return nullptr;
}

Channel* ChannelManager::channelById(const UniqueId& id)
{
    // A zero identifier is not filtered out here and could match a channel that has none yet,
    // which is why storeHit tests for it first.
    for (Channel& ch : tables->channels)
        if (ch.isInUse() && ch.infoId() == id) return &ch;
    return nullptr;
}

Channel* ChannelManager::channelByIndex(int32_t index)
{
    for (Channel& ch : tables->channels)
        if (ch.isInUse() && ch.index == index) return &ch;
    return nullptr;
}

Channel* ChannelManager::channelAwaitingPush(uint32_t pushIndex)
{
    // 0 means "no push awaited", so it names no channel.
    if (pushIndex == 0) return nullptr;
    // A channel that already holds its pushed socket is passed over, so a second reply with the
    // same index finds no taker.
    for (Channel& ch : tables->channels)
        if (ch.isInUse() && ch.pushWaitIndex == pushIndex && !ch.hasPushSocket()) return &ch;
    return nullptr;
}

int32_t ChannelManager::matchChannels(const ChannelInfo& query, Channel** out, int32_t capacity)
{
    int32_t count = 0;
    for (Channel& ch : tables->channels) {
        // Tested before each store, so out is never written past capacity, and a capacity of 0
        // gives 0.
        if (count >= capacity) break;
        if (ch.isInUse() && ch.readInfo([&query](const ChannelInfo& i) { return i.match(query); }))
            out[count++] = &ch;
    }
    return count;
}

Channel* ChannelManager::lookupChannel(const ChannelInfo& query)
{
    Channel* found = nullptr;
    return matchChannels(query, &found, 1) == 1 ? found : nullptr;
}

Channel* ChannelManager::newRelayChannel(const ChannelInfo& info, bool stayConnected)
{
    Channel* ch = newChannel(info);
    if (!ch) return nullptr;
    // Set before startFind, so the new thread finds the flag already in place.
    ch->stayConnected = stayConnected;
    return ch->startFind() ? ch : nullptr;
}

Channel* ChannelManager::findOrRelay(const ChannelInfo& query, const std::function<bool()>& stillWanted, Asker asker)
{
    char idText[UniqueId::textCapacity];
    query.id.toText(idText, sizeof idText);
    logChannelMessage("Searching for: %s %s", query.name.text(), idText);

    const uint32_t start = sys.getTime();
    // Starting at 0 makes the first look without a hit send a query at once; later ones follow
    // every queryEveryTurns seconds. The search blocks the calling thread for up to searchTurns
    // seconds.
    uint32_t nextQuery = 0;  // seconds into the search
    for (;;) {
        // Noted before the look: a hit stored after it ends the wait at once.
        const uint64_t seen = relayWake.mark();
        ChannelInfo found;
        if (hitLists().hitListFor(query, &found)) {
            // The query may hold only a name; the hit list supplies the identifier. A channel
            // already carrying it is reused instead of relayed twice.
            Channel* ch = channelById(found.id);
            if (!ch) {
                // A remote asker must leave localReserve slots free, while a local one may take
                // the last.
                ch = newChannel(found, nullptr, asker == Asker::remote ? localReserve : 0);
                if (!ch && asker == Asker::remote)
                    logChannelMessage("Relay of %s refused: the last channels are kept for local use", found.name.text());
                if (!ch || !ch->startRelaying()) return nullptr;
            }
            logChannelMessage("Search results: %d", 1);
            return ch;
        }
        const uint32_t elapsed = sys.getTime() - start;
        // The unsigned difference stays right even if the clock value wraps around during the
        // search.
        if (elapsed >= uint32_t(searchTurns)) break;
        if (elapsed >= nextQuery) {
            network().sendChannelQuery(query);
            nextQuery += queryEveryTurns;
            continue;  // a hit may have come with the query's answer already
        }
        // Until a hit is stored, or a second passes and the asker is looked at.
        relayWake.wait(sys, seen, 1000);
        // An empty stillWanted means nobody can withdraw, and the search runs its full time.
        if (stillWanted && !stillWanted()) break;
    }
    logChannelMessage("Search results: %d", 0);
    return nullptr;
}

// ---- Searches and broadcasting -------------------------------------------------

void ChannelManager::beginSearch(const ChannelInfo& query)
{
    searchQuery = query;
    hitLists().clearHitLists();
    lastSearchHitTime = 0;
    // From here on storeHit stamps lastSearchHitTime, which stays 0 until the first hit of this
    // search.
    searching = true;
}

void ChannelManager::endSearch()
{
    searching = false;
    lastSearchHitTime = 0;
}

void ChannelManager::setBroadcastMsg(const char* text)
{
    broadcastMsg.set(text ? text : "", StringKind::Plain);
    broadcastMessageChanged();
}

void ChannelManager::broadcastMessageChanged()
{
    const FixedString message = broadcastMsg.get();
    for (Channel& ch : tables->channels) {
        if (!ch.isInUse() || ch.getStatus() != ChannelStatus::BROADCAST) continue;
        ch.updateInfo([&message](ChannelInfo& i) { i.comment = message; });
        // Called after updateInfo has returned, because a change run under the channel's lock must
        // not block or take another lock.
        ch.refreshInfo();
    }
}

void ChannelManager::announceChannels(Servent* to, int32_t minTTL, int32_t maxTTL)
{
    int32_t interval = settings.relayBroadcast.load(std::memory_order_relaxed);
    // An interval of 0 turns announcing off, and returning here also keeps the division below from
    // dividing by zero.
    if (interval == 0) return;

    HitAnnouncement hit = ownAnnouncement(0);
    for (Channel& ch : tables->channels) {
        if (!ch.isInUse() || !ch.isPlaying()) continue;
        // A channel that has run longer is announced further.
        const uint32_t now = sys.getTime();
        const uint32_t uptime = ch.readInfo([&](const ChannelInfo& i) { return i.getUptime(now, maxUptime); });
        // With an interval of 120 and limits 1 and 7, an uptime of 30 gives 0, raised to 1; 600
        // gives 5; 3600 gives 30, cut to 7.
        int64_t ttl = int64_t(uptime) / interval;
        if (ttl < minTTL) ttl = minTTL;
        if (ttl > maxTTL) ttl = maxTTL;
        hit.ttl = int32_t(ttl);
        hit.busy = isBusyFor(ch);
        int32_t count = network().sendChannelHit(ch, hit, to);
        logNetworkMessage("Sent ch.%d to %d servents, TTL %d", ch.index.load(), count, hit.ttl);
    }
}

void ChannelManager::housekeeping()
{
    uint32_t now = sys.getTime();

    int32_t announceEvery = settings.relayBroadcast.load(std::memory_order_relaxed);
    // The subtraction is unsigned, so it survives a wrap of the clock. The test is strict: with an
    // interval of 120 the round is due at 121 seconds.
    if (announceEvery != 0 && int64_t(now - lastAnnounceTime) > announceEvery) {
        announceChannels(nullptr, minBroadcastTTL, maxBroadcastTTL);
        lastAnnounceTime = now;
    }

    int32_t queryEvery = autoQuery.load(std::memory_order_relaxed);
    if (queryEvery != 0 && int64_t(now - lastAutoQueryTime) > queryEvery) {
        lastAutoQueryTime = now;
        // An empty description sets no criterion and so matches every channel.
        network().sendChannelQuery(ChannelInfo());
    }

    int32_t maxAge = deadHitAge.load(std::memory_order_relaxed);
    // A negative age is passed as 0, since the cast would otherwise turn it into a huge one.
    hitLists().expireHits(maxAge > 0 ? uint32_t(maxAge) : 0, now);

    stopIdleChannels();
}

void ChannelManager::stopIdleChannels()
{
    bool killAll = settings.autoIDLEkill.load(std::memory_order_relaxed);
    int32_t idle = 0;
    Channel* longest = nullptr;
    for (Channel& ch : tables->channels) {
        if (!ch.isInUse() || ch.getStatus() != ChannelStatus::IDLE) continue;
        ++idle;
        // The smallest idleSince is the longest idle; on a tie the earlier slot is kept.
        if (!longest || ch.idleSince < longest->idleSince) longest = &ch;
        if (killAll) ch.stopThread();
    }
    // Stops at most one channel a call, so a surplus of three takes several rounds of housekeeping
    // to clear.
    if (idle > maxIdleChannels && longest) longest->stopThread();
}

// ---- Counts --------------------------------------------------------------------

int32_t ChannelManager::countChannels() const
{
    int32_t n = 0;
    for (const Channel& ch : tables->channels) n += ch.isInUse() ? 1 : 0;
    return n;
}

int32_t ChannelManager::countRelayedChannels() const
{
    int32_t n = 0;
    // Counts channels that have relays, not the relays themselves; a channel with five adds 1.
    for (const Channel& ch : tables->channels) n += (ch.isInUse() && ch.isPlaying() && ch.relays > 0) ? 1 : 0;
    return n;
}

int32_t ChannelManager::countListenedChannels() const
{
    int32_t n = 0;
    for (const Channel& ch : tables->channels) n += (ch.isInUse() && ch.isPlaying() && ch.listeners > 0) ? 1 : 0;
    return n;
}

int32_t ChannelManager::countIdleChannels() const
{
    int32_t n = 0;
    for (const Channel& ch : tables->channels)
        n += (ch.isInUse() && ch.getStatus() == ChannelStatus::IDLE) ? 1 : 0;
    return n;
}

uint32_t ChannelManager::totalInputRate() const
{
    uint32_t total = 0;
    for (const Channel& ch : tables->channels)
        if (ch.isInUse() && ch.isPlaying()) total += ch.inputRate();
    return total;
}

// ---- Hit lists -----------------------------------------------------------------

bool ChannelManager::storeHit(const ChannelInfo& info, const ChannelHit& hit, ChannelHit* stored)
{
    // Stamped before the table decides, so a hit that is not kept still counts as a sign of life
    // for the search.
    if (searching) lastSearchHitTime = sys.getTime();
    if (info.id.isNonZero()) {
        Channel* ch = channelById(info.id);
        // A channel broadcast from here is described by its own source, so announcements from
        // other hosts must not change it.
        if (ch && ch->getStatus() != ChannelStatus::BROADCAST)
            ch->updateInfo([&info](ChannelInfo& own) { own.update(info); });
    }
    const bool kept = hitLists().storeHit(info, hit, stored);
    // Rung only after the hit is in the table. A searcher takes its mark before looking, so it
    // either sees the hit or is woken by this ring.
    if (kept) relayWake.ring();
    return kept;
}

// ---- Settings file -------------------------------------------------------------

void ChannelManager::restoreChannel(const SavedChannel& saved)
{
    ChannelInfo info;
    info.name = saved.name;
    info.genre = saved.genre;
    info.url = saved.contactURL;
    info.id = saved.id;
    info.sourceProtocol = getProtocolFromName(saved.sourceProtocol.text());
    info.contentType = getTypeFromName(saved.contentType.text());
    info.bitrate = saved.bitrate;

    // A source URL marks a broadcast to be fetched again; without one the entry is a relay, which
    // has to search for a host first. If no slot is free the entry is skipped.
    if (!saved.sourceURL.isEmpty()) {
        if (Channel* ch = newChannel(info)) ch->startFromUrl(saved.sourceURL.text());
    } else {
        newRelayChannel(info, saved.stayConnected);
    }
}

int32_t ChannelManager::savedChannels(std::array<SavedChannel, channelSlots>& out) const
{
    int32_t count = 0;
    for (const Channel& ch : tables->channels) {
        // Read once, so both tests below judge the same role even if the thread ends meanwhile.
        ChannelRole r = ch.getRole();
        bool keptRelay = r == ChannelRole::RELAY && ch.stayConnected;
        bool urlBroadcast = r == ChannelRole::BROADCAST && ch.sourceType == SourceType::URL;
        // Relays without stayConnected and broadcasts not read from a URL are left out, as
        // restoreChannel could not or need not start them again.
        if (!keptRelay && !urlBroadcast) continue;
        const ChannelInfo info = ch.infoCopy();
        // Each slot adds at most one entry and out has channelSlots of them, so count stays in
        // range.
        SavedChannel& saved = out[size_t(count++)];
        saved = SavedChannel{};
        saved.name = info.name;
        saved.genre = info.genre;
        saved.contactURL = info.url;
        saved.sourceURL = ch.sourceUrlCopy();
        saved.id = info.id;
        saved.sourceProtocol.set(getProtocolName(info.sourceProtocol), StringKind::Plain);
        saved.contentType.set(getTypeName(info.contentType), StringKind::Plain);
        saved.bitrate = info.bitrate;
        saved.stayConnected = ch.stayConnected;
    }
    return count;
}
