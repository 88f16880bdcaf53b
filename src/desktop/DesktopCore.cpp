/*
 * Runs the node inside the desktop program and turns what the user does into calls on it. start()
 * makes the application instance and puts this object in place as log host, and the destructor
 * undoes both after ending the threads. A play action claims a request slot, and a thread of its
 * own then finds the channel and opens the player. The list builders copy node state into
 * snapshots and return text lines that carry a slot or an identifier, which the front end hands
 * back to the action methods. Methods that reach the node need start() to have created it first.
 */
#include "desktop/DesktopCore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "admin/PageSnapshots.h"
#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/Playlist.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "desktop/VelmorayLink.h"
#include "node/AppInstance.h"
#include "node/Node.h"
#include "platform/LinuxServices.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "servent/StreamRecord.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"

namespace {

// Passes the factory given to start() on to the instance through the virtual call, so the node can
// run on other services without a different application class.
class DesktopApp : public AppInstance {
public:
    DesktopApp(AppHost& host, std::function<std::unique_ptr<SystemServices>()> make)
        : AppInstance(host), make(std::move(make))
    {
    }
    std::unique_ptr<SystemServices> createPlatformServices() override { return make(); }

private:
    std::function<std::unique_ptr<SystemServices>()> make;
};

// Copies the smallest of the text size, the limit and N - 1 bytes, so the terminator has room.
// With a 201-byte array and a limit of 200, a 300-byte text gives 200 bytes and a zero at index
// 200.
template <size_t N>
void copyText(char (&to)[N], const std::string& from, size_t limit)
{
    const size_t n = std::min({from.size(), limit, N - 1});
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

// The limit counts bytes of the recoded name, before displayText turns it into UTF-8, so the
// returned string can be longer than n bytes.
std::string firstChars(const FixedString& text, size_t n)
{
    std::string plain = text.recoded(StringKind::Plain).text();
    if (plain.size() > n) plain.resize(n);
    return displayText(plain.c_str());
}

}  // namespace

// Only stores its arguments. No node exists until start(), which is why onNotify and the
// destructor test the instance first.
DesktopCore::DesktopCore(DesktopOptions opts, DesktopView& v, Loop l)
    : options(std::move(opts)), view(v), loop(std::move(l)), notes(v)
{
}

DesktopCore::~DesktopCore()
{
    // Play requests may still wait in a search: the node's threads and the
    // requests are ended before the node goes.
    if (instance && instance->node()) {
        // The threads are told to stop first, then each busy slot is polled every 10 ms, up to 500
        // times or about 5 seconds. A request holds a pointer to this object and uses the node, so
        // both must outlast it.
        instance->node()->stop();
        for (PlayRequest& request : playRequests)
            for (int waited = 0; request.busy.load() && waited < 500; ++waited) ::usleep(10000);
    }
    instance.reset();
    // Given back after the instance is gone, so lines logged during its teardown still arrive
    // here. The test leaves alone a log host that someone else has set since start().
    if (logHost() == this) setLogHost(previousLogHost);
}

// A missing file ends the loop at once and leaves the defaults. When a key is repeated the last
// line wins, and a key with nothing after the equals sign replaces the default with an empty text.
void DesktopLinks::read(const std::string& settingsPath)
{
    const size_t slash = settingsPath.rfind('/');
    // The slash is kept: "/a/b.ini" gives "/a/". A bare file name gives an empty folder, so the
    // links file is then looked for in the working directory.
    const std::string folder = slash == std::string::npos ? std::string() : settingsPath.substr(0, slash + 1);
    std::ifstream file(folder + fileName);
    std::string line;
    bool inSection = false;
    const std::pair<const char*, std::string*> keys[] = {
        {"help", &help},       {"communityName", &communityName}, {"community", &community},
        {"guide", &guide},     {"yellowPages", &yellowPages},     {"portalName", &portalName},
        {"portal", &portal},   {"maker", &maker},
    };
    while (std::getline(file, line)) {
        // getline leaves the carriage return of a file with Windows line ends. It would spoil both
        // the section comparison and the values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // The header must match exactly. Another header closes the section again, so its keys
            // are not taken.
            inSection = line == "[Desktop]";
            continue;
        }
        // The first equals sign splits the line, so a value may contain more of them: "guide =
        // x?a=b" gives the key "guide" and the value "x?a=b".
        const size_t equals = line.find('=');
        if (!inSection || equals == std::string::npos) continue;
        // Strips spaces only, not tabs. A text of nothing but spaces has no first character to
        // find and becomes empty.
        auto trim = [](std::string t) {
            const size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
            return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
        };
        const std::string key = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
        for (auto& [name, field] : keys)
            if (key == name) *field = value;
    }
}

// The result is that of init(). After a failure the instance still exists, and the destructor
// allows for one that has no node.
bool DesktopCore::start(std::function<std::unique_ptr<SystemServices>()> makeServices)
{
    if (!makeServices) {
        makeServices = [this] {
            auto platform = std::make_unique<LinuxServices>();
            platform->setWindowAttached(true);
            // An exit asked for through the services ends the front end's loop instead of the
            // process, so the normal shutdown still runs.
            platform->setExitHandler([this] {
                if (loop.quit) loop.quit();
            });
            return std::unique_ptr<SystemServices>(std::move(platform));
        };
    }
    webLinks.read(options.settingsPath);
    instance = std::make_unique<DesktopApp>(*this, std::move(makeServices));
    // The log host is switched before init(), so lines logged while the node starts already reach
    // the view. The old one is kept for the destructor.
    previousLogHost = logHost();
    setLogHost(this);
    return instance->init();
}

// Checks nothing, so it may be called only once start() has created the node.
Node& DesktopCore::node() const { return *instance->node(); }

std::string DesktopCore::downloadUrl() const { return node().state.updateURL.get().text(); }

// Zero in lastUpgradePrompt means no prompt has been shown yet. After a prompt at time 1000 the
// answer is false up to and including 4600, where the difference is exactly 3600, and can be true
// again from 4601.
bool DesktopCore::upgradePromptDue()
{
    if (!(notes.lastType() & noticeUpgrade) || downloadUrl().empty()) return false;
    const uint32_t now = node().sys.getTime();
    if (lastUpgradePrompt && now - lastUpgradePrompt <= upgradePromptEvery) return false;
    lastUpgradePrompt = now;
    return true;
}

uint32_t DesktopCore::notifyMask() const { return instance->getNotifyMask(); }

// "PORT" with port 8000 is answered "PORT 8000". Requests other than "PLAY " must match as a
// whole, so trailing text makes them unknown.
std::string DesktopCore::answerControl(const std::string& request)
{
    if (request == "PORT") {
        const int port = node().state.ownHost().port;
        logMessage("PORT request: %d", port);
        return "PORT " + std::to_string(port);
    }
    // The blank belongs to the prefix, so a bare "PLAY" is refused. "OK" means only that the
    // request was taken: forwardedPlay reports nothing back.
    if (request.compare(0, 5, "PLAY ") == 0) {
        forwardedPlay(request.substr(5));
        return "OK";
    }
    if (request == "SHOW") {
        if (loop.showDialog) loop.showDialog();
        return "OK";
    }
    if (request == "QUIT") {
        if (loop.quit) loop.quit();
        return "OK";
    }
    logErrorMessage("Unknown control request refused");
    return "ERROR";
}

// The kinds exclude each other, so at most one branch runs, and an address of kind None does
// nothing.
void DesktopCore::actOnStartUrl(const std::string& url)
{
    const VelmorayLink link = VelmorayLink::parse(url);
    if (link.kind == VelmorayLink::Kind::Page) openPage(link.request.c_str());
    if (link.kind == VelmorayLink::Kind::Play) playById(link.id, false);
}

void DesktopCore::forwardedPlay(const std::string& text)
{
    // The text is logged as shown data, never used as a format.
    logMessage("URL request: %s", text.c_str());
    // The scheme and "pls/" are put back so that forwarded text passes the same checks in parse()
    // as a whole address.
    const VelmorayLink link = VelmorayLink::parse(std::string(VelmorayLink::scheme) + "pls/" + text);
    if (link.kind != VelmorayLink::Kind::Play) return;
    // The call below gets a writable character array. It has one byte more than maxRequest, for
    // the terminator.
    char arguments[VelmorayLink::maxRequest + 1];
    copyText(arguments, link.request, VelmorayLink::maxRequest);
    // The desktop user named these hosts (or a link they opened did).
    node().context().peers().connectFromUrlArgs(arguments, link.id, true);
    // Comes after the hosts were passed on, so they are already handed over when the play thread
    // looks for the channel.
    playById(link.id, false);
}

// True means the thread was started, not that the channel was found. With four slots, a fifth
// request made while all are busy is refused and logged.
bool DesktopCore::playById(const UniqueId& id, bool keep)
{
    for (PlayRequest& request : playRequests) {
        // Set anew for each slot, because a failed exchange overwrites it with the value it found.
        bool expected = false;
        // Claiming the slot in one atomic step keeps two callers from taking the same one. The
        // fields below are written only after the claim.
        if (!request.busy.compare_exchange_strong(expected, true)) continue;
        request.core = this;
        request.id = id;
        request.keep = keep;
        request.thread.data = &request;
        request.thread.func = &DesktopCore::runPlayRequest;
        request.thread.active = true;
        if (node().sys.startThread(&request.thread)) return true;
        // Without a thread runPlayRequest never runs, so the slot has to be freed here or it would
        // stay taken.
        request.busy = false;
        return false;
    }
    logErrorMessage("Too many channels being connected at once");
    return false;
}

int DesktopCore::runPlayRequest(ThreadRecord* record)
{
    auto& request = *static_cast<PlayRequest*>(record->data);
    // Frees the slot however the function is left. Another caller may claim it at once, so nothing
    // may touch the request after this.
    struct Release {
        PlayRequest& r;
        ~Release() { r.busy = false; }
    } release{request};
    request.core->play(request.id, request.keep);
    return 0;
}

// Runs on the request's thread, since finding a relay can take a while. When no channel is found
// it ends quietly after the connecting notice.
void DesktopCore::play(const UniqueId& id, bool keep)
{
    onNotify(noticeNetworkMessage, connectingText);
    ChannelInfo query;
    query.id = id;
    Channel* found = nullptr;
    Node& n = node();
    // A channel the node already has is preferred. Only when there is no match is the network
    // asked.
    if (n.channels.matchChannels(query, &found, 1) < 1) found = n.channels.findOrRelay(query);
    if (!found) return;
    found->prefetch = playPrefetch;
    found->wakeRelays();
    // The playlist is made from a copy, not from the live channel's data.
    const ChannelInfo info = found->infoCopy();
    // A player that cannot be opened is only logged. The channel stays, and keep is still applied
    // below.
    try {
        Playlist::playChannels(n.sys, n.state.ownHost().port, &info, 1);
    } catch (const StreamException& e) {
        logErrorMessage("Unable to play the channel: %s", e.what());
    }
    if (keep) found->stayConnected = true;
}

void DesktopCore::openPage(const char* path) { instance->openLocalPage(path); }

void DesktopCore::openLink(const char* url) { node().sys.openLink(url); }

// Exclusive or flips just the given bit: a mask of 6 with bit 8 becomes 14 and gives true, and the
// next call returns to 6 and gives false.
bool DesktopCore::toggleNotifyBit(uint32_t bit)
{
    const uint32_t mask = instance->getNotifyMask() ^ bit;
    instance->setNotifyMask(mask);
    instance->saveSettings();
    return (mask & bit) != 0;
}

bool DesktopCore::saveSettings() { return instance->saveSettings(); }

// Password, port and address are applied before autoServe is switched, and maintenance is woken
// last, when the new values are in place. Switching off leaves the other values as they were.
void DesktopCore::setServing(bool on, const std::string& port, const std::string& password,
                             const std::string& forceIP)
{
    if (on) {
        instance->setPassword(password.substr(0, 63).c_str());
        const int number = std::atoi(port.c_str());
        // atoi gives 0 for text that is not a number, so "" and "abc" keep the current port, as do
        // "70000" and the port already in use.
        if (number > 0 && number < 65536 && number != node().state.ownHost().port) instance->setServerPort(uint16_t(number));
        instance->applySetting("forceIP", forceIP.substr(0, 63).c_str());
    }
    instance->applySetting("autoServe", on);
    node().state.wakeMaintenance();
}

// As in setServing, the host is stored before the switch so that it is in place when connecting is
// enabled.
void DesktopCore::setConnecting(bool on, const std::string& lookupHost)
{
    if (on) instance->applySetting("lookupHost", lookupHost.substr(0, 127).c_str());
    instance->applySetting("autoConnect", on);
    node().state.wakeMaintenance();
}

void DesktopCore::setDjMessage(bool on, const std::string& text)
{
    // Channels already broadcasting keep their comment until the admin pages set one.
    instance->applySetting("broadcastMsg", on ? text.substr(0, 128).c_str() : "");
}

// Takes one switch at a time, since the bit is compared for equality. A value that equals no entry
// changes nothing.
void DesktopCore::setLogBit(uint32_t bit, bool on)
{
    const struct {
        uint32_t bit;
        const char* key;
    } keys[] = {{LogSwitches::debugBit, "logDebug"},
                {LogSwitches::errorsBit, "logErrors"},
                {LogSwitches::networkBit, "logNetwork"},
                {LogSwitches::channelBit, "logChannel"}};
    for (const auto& k : keys)
        if (k.bit == bit) instance->applySetting(k.key, on);
}

void DesktopCore::setPauseLog(bool on) { instance->applySetting("pauseLog", on); }

// An empty answer only means there is nothing to tell the user. It is also given when the channel
// is already here, its hit list has gone, or no new channel could be made.
std::string DesktopCore::relaySearchResult(const UniqueId& id)
{
    if (!id.isNonZero()) return "Please select a channel";
    ChannelManager& channels = node().channels;
    if (channels.channelById(id)) return {};
    ChannelInfo info;
    if (!channels.hitLists().hitListById(id, &info)) return {};
    if (Channel* ch = channels.newChannel(info)) ch->startRelaying();
    return {};
}

void DesktopCore::search(const std::string& text)
{
    ChannelInfo query;
    query.name.set(text.substr(0, 64).c_str());
    node().channels.beginSearch(query);
}

// Callers pass -1 when no row is selected, and the range check drops it. An unused slot is ignored
// as well.
void DesktopCore::playChannel(int32_t slot)
{
    if (slot < 0 || slot >= ChannelManager::channelSlots) return;
    const Channel& ch = node().channels.channel(slot);
    if (ch.getStatus() == ChannelStatus::NONE) return;
    playById(ch.infoCopy().id, false);
}

// Unlike playChannel, this works on the calling thread and hands the player one list of at most 16
// channels. The blank query sets no condition of its own.
void DesktopCore::playAll()
{
    Node& n = node();
    if (!n.state.ownHost().isSet()) return;
    Channel* found[16];
    const int32_t count = n.channels.matchChannels(ChannelInfo(), found, 16);
    std::array<ChannelInfo, 16> infos;
    for (int32_t i = 0; i < count; ++i) infos[size_t(i)] = found[i]->infoCopy();
    try {
        Playlist::playChannels(n.sys, n.state.ownHost().port, infos.data(), count);
    } catch (const StreamException& e) {
        logErrorMessage("Unable to play the channels: %s", e.what());
    }
}

std::string DesktopCore::openBroadcastPage()
{
    Node& n = node();
    if (!n.state.ownHost().isSet())
        return "Server is not currently connected.\nPlease wait until you have a connection.";
    // Large enough: with a five-digit port the address takes 43 characters.
    char url[64];
    std::snprintf(url, sizeof url, "http://localhost:%d/admin?page=broadcast", int(n.state.ownHost().port));
    n.sys.openLink(url);
    return {};
}

void DesktopCore::bumpChannel(int32_t slot)
{
    if (slot >= 0 && slot < ChannelManager::channelSlots) node().channels.channel(slot).bump();
}

// Only clears the thread's active flag and returns without waiting for the thread to end.
void DesktopCore::stopChannel(int32_t slot)
{
    if (slot >= 0 && slot < ChannelManager::channelSlots) node().channels.channel(slot).thread.active = false;
}

// The number is a row of connectionLines, which counts on past the servent slots, so it must not
// be checked against their number alone.
void DesktopCore::disconnect(int32_t slot)
{
    node().servents.abortRow(slot);
}

std::vector<ListLine> DesktopCore::connectionLines() const
{
    std::vector<ListLine> lines;
    Node& n = node();
    const uint32_t now = n.sys.getTime();
    const StreamRecords* streams = n.servents.streams();
    for (int32_t i = 0; i < n.servents.rowCount(); ++i) {
        ServentSnapshot s;
        // The slots, then the streams served without one.
        if (i < n.servents.size()) {
            // Rows below size() are slots, and later ones index the stream records from zero. With
            // 20 slots, row 23 is record 3.
            s.read(n.servents.slot(i), n.context().peers());
        } else if (const StreamRecord* r = streams ? streams->record(i - n.servents.size()) : nullptr) {
            s.read(*r);
        }
        if (s.type == Servent::typeNone) continue;
        char address[HostAddr::textCapacity];
        s.remote.toText(address, sizeof address);
        // A zero start time means none was recorded and is shown as 0 seconds, not as the time
        // since the clock's origin.
        const int seconds = s.statusSince ? int(now - s.statusSince) : 0;
        char text[160];
        const int used = std::snprintf(text, sizeof text, "%s-%s-%d%c  -  %s", Servent::typeName(s.type),
                                       Servent::statusName(s.status), seconds, 's', address);
        if (s.type == Servent::typeStream)
            std::snprintf(text + used, sizeof text - size_t(used), "  -  %d ", int(s.sendPos));
        else if (s.status == Servent::statusConnected)
            std::snprintf(text + used, sizeof text - size_t(used), "  -  %u/%u", s.packetsIn, s.packetsOut);
        // The row number goes along with the text because skipped rows make the position in the
        // list differ from it.
        lines.push_back({text, i, {}});
    }
    return lines;
}

std::vector<ListLine> DesktopCore::channelLines() const
{
    std::vector<ListLine> lines;
    ChannelManager& channels = node().channels;
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        ChannelSnapshot s;
        if (!s.read(channels.channel(i))) continue;
        char tail[64];
        std::snprintf(tail, sizeof tail, " - %d kb/s - %s", int(s.info.bitrate), getStatusName(s.status));
        // Gives, for slot 3, a line such as "3. Name - 128 kb/s - " followed by the status name.
        lines.push_back({std::to_string(i) + ". " + firstChars(s.info.name, 16) + tail, i, s.info.id});
    }
    return lines;
}

bool DesktopCore::searchListDue(bool firstPass) const
{
    if (firstPass) return true;
    Node& n = node();
    // For a hit at time 100 the list is due at 100, 101 and 102 but not at 103, so it stays still
    // once hits stop coming.
    return n.sys.getTime() - n.channels.lastSearchHitTime.load() < 3;
}

std::vector<ListLine> DesktopCore::searchLines() const
{
    std::vector<ListLine> lines;
    ChannelManager& channels = node().channels;
    const ChannelInfo query = channels.searchQuery;
    HitListIds ids;
    // The identifiers are collected first and each list is then looked up again by its own. One
    // that has vanished in between fails to read and is skipped.
    ids.read(channels.hitLists());
    for (int32_t i = 0; i < ids.count; ++i) {
        HitListSnapshot s;
        if (!s.read(channels.hitLists(), ids.ids[size_t(i)]) || !s.info.match(query)) continue;
        char tail[64];
        std::snprintf(tail, sizeof tail, " - %d kb/s - %d/%d", int(s.info.bitrate), int(s.listeners), int(s.hits));
        // A search result has no channel slot, so it carries -1 and is acted on through its
        // identifier.
        lines.push_back({firstChars(s.info.name, 16) + tail, -1, s.info.id});
    }
    return lines;
}

std::string DesktopCore::firewallText() const
{
    switch (node().state.firewallState.load()) {
    case NodeSettings::firewallOff: return "Normal";
    case NodeSettings::firewallOn: return "Firewalled";
    default: return "Unknown";
    }
}

void DesktopCore::showLogLine(LogType, const char* text) { view.addLogLine(displayText(text)); }

// The mask is 0 while there is no instance, both before start() and during teardown, as reset()
// clears the pointer before it destroys the object.
void DesktopCore::onNotify(int type, const char* text) { notes.notify(type, text, instance ? notifyMask() : 0); }

void DesktopCore::onChannelStarted(ChannelInfo* info)
{
    if (info) notes.channelStarted(*info);
}

void DesktopCore::onChannelStopped(ChannelInfo* info)
{
    if (info) notes.channelStopped(*info);
}

void DesktopCore::onChannelUpdated(ChannelInfo* info)
{
    if (info) notes.channelUpdated(*info, notifyMask());
}
