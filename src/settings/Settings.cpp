/*
 * Writes the settings file from the live objects and reads it back line by line. Saving walks the
 * settings table for the plain sections, adds the nested ones that close with "[End]", and commits
 * as the last step. Loading offers each line first to the nested section readers, which consume
 * everything up to their "[End]", and then to the table's key lookup, where refused values are
 * logged and reported. Filters and mounts are gathered in local lists and installed after the last
 * line, while plain settings, masks and hosts are handed over as they are read.
 */
#include "settings/Settings.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "net/TcpSocket.h"
#include "settings/SettingsApply.h"
#include "settings/SettingsTable.h"

namespace {

constexpr uint16_t defaultHostPort = NodeSettings::defaultPort;

// ---- Writing --------------------------------------------------------------

void writeId(ConfigFile& file, const char* key, const UniqueId& id)
{
    char text[UniqueId::textCapacity];
    id.toText(text, sizeof text);
    file.writeStr(key, text);
}

// The key names must stay those readAllowMask looks for. The closing "[End]" matters as much:
// without it readUntilEnd would run on and swallow the sections that follow.
void writeAllowMask(ConfigFile& file, const char* section, uint32_t mask)
{
    file.beginSection(section);
    file.writeBool("allowHTML", mask & NodeSettings::allowHTML);
    file.writeBool("allowData", mask & NodeSettings::allowData);
    file.writeBool("allowServent", mask & NodeSettings::allowServent);
    file.writeBool("allowBroadcast", mask & NodeSettings::allowBroadcast);
    file.writeRaw("[End]");
}

void writeHost(ConfigFile& file, const char* type, const HostAddr& address, uint32_t time, const UniqueId& networkID)
{
    // The file lists IPv4 hosts, the only kind peers know; an IPv6 player
    // is remembered (for its preview wait) until the node ends.
    if (address.isIPv6()) return;
    char text[32];
    address.toText(text, sizeof text);
    file.beginSection("Host");
    file.writeStr("type", type);
    file.writeStr("address", text);
    // The time goes out as a signed number and readHost casts it back to uint32_t, so 3000000000
    // is written as -1294967296. A zero network ID is left out, and the reader then keeps its
    // default one.
    file.writeInt("time", int32_t(time));
    if (networkID.isNonZero()) writeId(file, "networkID", networkID);
    file.writeRaw("[End]");
}

// The plain settings of one section, in table order.
void writeSection(ConfigFile& file, SettingsSection section, const SettingsObjects& objects)
{
    // No "[End]" closes these sections, unlike the nested ones: loadSettings looks plain keys up
    // by name, so the section line only groups them for the person reading the file.
    file.beginSection(sectionName(section));
    for (const Setting& s : settingsTable()) {
        if (s.section != section) continue;
        // A value the node refused stays in the file as the user wrote it.
        char kept[KeptFileTexts::textCapacity];
        if (objects.node && objects.node->keptFileTexts.find(s, kept)) {
            file.writeStr(s.key, kept);
            continue;
        }
        switch (s.kind) {
        case SettingKind::number:
            file.writeInt(s.key, settingNumber(s, objects));
            break;
        case SettingKind::flag:
        case SettingKind::logBit:
            file.writeBool(s.key, settingNumber(s, objects) != 0);
            break;
        case SettingKind::text:
        case SettingKind::message:
            file.writeStr(s.key, settingText(s, objects).text());
            break;
        case SettingKind::identifier:
            // The pointers from settingIdentifier here and currentChoice below are used without a
            // test, so rows of these two kinds must yield one for the objects passed in.
            writeId(file, s.key, *settingIdentifier(s, objects));
            break;
        case SettingKind::enumeration:
            file.writeStr(s.key, currentChoice(s, objects)->fileName);
            break;
        }
    }
}

void writeFilterSections(ConfigFile& file, const NodeSettings& sm)
{
    // Count and slots come from one snapshot, so the loop does not depend on the live table while
    // it writes. The clamp keeps the index within the slots whatever the count says.
    const AddressFilterList filters = sm.filters.snapshot();
    const int32_t used = std::clamp(filters.count, int32_t(0), AddressFilterTable::maxFilters);
    for (int32_t i = 0; i < used; ++i) {
        const AddressFilter& f = filters.slots[size_t(i)];
        const uint32_t flags = f.flags;
        char ip[AddressFilter::textCapacity];
        f.toText(ip, sizeof ip);
        file.beginSection("Filter");
        file.writeStr("ip", ip);
        file.writeBool("private", flags & AddressFilter::flagPrivate);
        file.writeBool("ban", flags & AddressFilter::flagBan);
        file.writeBool("network", flags & AddressFilter::flagNetwork);
        file.writeBool("direct", flags & AddressFilter::flagDirect);
        file.writeRaw("[End]");
    }
}

// Connected peers come first and carry the present time, since they are known to be reachable now;
// cached hosts keep the time stored with them. Address and network ID must both match for a cached
// host to count as covered, so one address on two networks is two hosts.
void writeHostSections(ConfigFile& file, const NodeState& state, const OutgoingPeers& outgoing)
{
    const auto& peers = outgoing.list;
    const int32_t peerCount = outgoing.count;
    uint32_t now = state.sys.getTime();
    for (int32_t i = 0; i < peerCount; ++i)
        if (peers[size_t(i)].connected)
            writeHost(file, hostTypeName(hostServent), peers[size_t(i)].address, now, peers[size_t(i)].networkID);

    // A cached host that an outgoing connection already covers is not listed twice.
    for (int32_t i = 0; i < HostCache::capacity; ++i) {
        HostCacheEntry e = state.hostCache.entryAt(i);
        if (!e.isUsed()) continue;
        bool covered = false;
        for (int32_t p = 0; p < peerCount && !covered; ++p)
            covered = peers[size_t(p)].address == e.address && peers[size_t(p)].networkID.equals(e.networkID);
        if (!covered) writeHost(file, hostTypeName(e.type), e.address, e.time, e.networkID);
    }
}

// ---- Reading --------------------------------------------------------------

// Reads lines up to "[End]" or the end of the file, handing each to `each`.
template <typename Each>
void readUntilEnd(ConfigFile& file, Each&& each)
{
    // The callback gets no argument: it reads the current line from the file object it captured.
    // Lines it does not recognise are passed over, even the start of another section, so a missing
    // "[End]" makes the section run to the next one. Reaching the end of the file closes the
    // section with what was read so far.
    while (file.nextLine()) {
        if (file.keyIs("[End]")) return;
        each();
    }
}

void setBit(uint32_t& mask, uint32_t bit, bool on)
{
    if (on)
        mask |= bit;
    else
        mask &= ~bit;
}

void readAllowMask(ConfigFile& file, std::atomic<uint32_t>& target)
{
    // Starts from the mask in force, so a key the section leaves out keeps its bit. The changes
    // gather in this local copy and are stored once at the end, so other threads do not see a
    // half-read mask.
    uint32_t mask = target;
    readUntilEnd(file, [&] {
        if (file.keyIs("allowHTML"))
            setBit(mask, NodeSettings::allowHTML, file.getBool());
        else if (file.keyIs("allowData"))
            setBit(mask, NodeSettings::allowData, file.getBool());
        else if (file.keyIs("allowServent"))
            setBit(mask, NodeSettings::allowServent, file.getBool());
        else if (file.keyIs("allowBroadcast"))
            setBit(mask, NodeSettings::allowBroadcast, file.getBool());
    });
    target = mask;
}

void readFilter(ConfigFile& file, AddressFilterList& filters)
{
    // When count has reached maxFilters the section is still read to its "[End]", into
    // slots[maxFilters], but count is not raised. The list therefore needs that one spare element.
    int32_t index = std::clamp(filters.count, int32_t(0), AddressFilterTable::maxFilters);
    AddressFilter& slot = filters.slots[size_t(index)];
    AddressFilter address;
    uint32_t flags = slot.flags;  // flags the section leaves out keep what the slot had
    readUntilEnd(file, [&] {
        if (file.keyIs("ip")) {
            address.parse(file.getStr());
        } else if (file.keyIs("private")) {
            setBit(flags, AddressFilter::flagPrivate, file.getBool());
        } else if (file.keyIs("ban")) {
            setBit(flags, AddressFilter::flagBan, file.getBool());
        } else if (file.keyIs("allow") || file.keyIs("network")) {
            // "allow" is taken as a second spelling of "network". writeFilterSections writes
            // "network", so a load followed by a save changes the spelling and keeps the meaning.
            setBit(flags, AddressFilter::flagNetwork, file.getBool());
        } else if (file.keyIs("direct")) {
            setBit(flags, AddressFilter::flagDirect, file.getBool());
        }
    });
    // The assignment replaces the whole slot, flags included, so the collected flags must be
    // stored after it. As the address was parsed into a fresh object, a section without an "ip"
    // line does not inherit the slot's former address.
    slot = address;
    slot.flags = flags;
    if (index < AddressFilterTable::maxFilters) filters.count = index + 1;
}

void readNotify(ConfigFile& file, NodeSettings& sm)
{
    // Unlike the allow masks, this does not start from the mask in force: a key that is missing or
    // false ends up off. notifyUpgrade has no key in the file and is switched on by each such
    // section; a file without the section leaves the mask as it was.
    uint32_t mask = NodeSettings::notifyUpgrade;
    readUntilEnd(file, [&] {
        if (file.keyIs("Velmoray") && file.getBool())
            mask |= NodeSettings::notifyNetwork;
        else if (file.keyIs("Broadcasters") && file.getBool())
            mask |= NodeSettings::notifyBroadcasters;
        else if (file.keyIs("TrackInfo") && file.getBool())
            mask |= NodeSettings::notifyTrackInfo;
    });
    sm.notifyMask = mask;
}

// The fields are collected first and handed over in one call, so the keys may stand in any order.
// A section without a "type" line passes hostNone, and one without "time" passes 0.
void readHost(ConfigFile& file, HostCache& hosts)
{
    HostAddr address;
    int32_t type = hostNone;
    uint32_t time = 0;
    UniqueId networkID;
    readUntilEnd(file, [&] {
        if (file.keyIs("address"))
            address.fromIPText(file.getStr(), defaultHostPort);
        else if (file.keyIs("type"))
            type = hostTypeFromName(file.getStr());
        else if (file.keyIs("time"))
            time = uint32_t(file.getInt());
        else if (file.keyIs("networkID"))
            networkID.fromText(file.getStr());
    });
    hosts.rememberHost(address, type, time, networkID);
}

// The older form: one address per line.
void readHostList(ConfigFile& file, HostCache& hosts)
{
    // Here the line is the address itself, so it is taken from name and not from a value. This
    // form carries neither time nor network ID, hence the 0 and the empty ID, and a line that
    // yields no address is skipped.
    readUntilEnd(file, [&] {
        HostAddr address;
        address.fromIPText(file.name, defaultHostPort);
        if (address.isSet()) hosts.rememberHost(address, hostServent, 0, UniqueId{});
    });
}

// Both buffers start empty, so a section without a "fallback" line sets an empty fallback. The
// entry is set once, after "[End]", because the two keys may come in either order.
void readMount(ConfigFile& file, MountSettings::List& mounts)
{
    char mount[MountEntry::textCapacity] = {};
    char fallback[MountEntry::textCapacity] = {};
    readUntilEnd(file, [&] {
        if (file.keyIs("mount"))
            copyText(mount, file.getStr());
        else if (file.keyIs("fallback"))
            copyText(fallback, file.getStr());
    });
    mounts.set(mount, fallback);
}

// A section line that starts a nested reader; false for any other line.
bool readNestedSection(ConfigFile& file, NodeSettings& sm, HostCache& hosts, AddressFilterList& filters,
                       MountSettings::List& mounts, SavedChannels& restore)
{
    // A section line has no value, so "key = value" lines go straight to readKey. When this
    // function returns true, the section's lines have been consumed up to "[End]", and the caller
    // must go on with the next line.
    if (file.value) return false;
    if (file.keyIs("[Server1]")) {
        readAllowMask(file, sm.allowServer1);
    } else if (file.keyIs("[Server2]")) {
        readAllowMask(file, sm.allowServer2);
    } else if (file.keyIs("[Filter]")) {
        readFilter(file, filters);
    } else if (file.keyIs("[Mount]")) {
        readMount(file, mounts);
    } else if (file.keyIs("[Notify]")) {
        readNotify(file, sm);
    } else if (file.keyIs("[RelayChannel]")) {
        // The section is read even when the list is full, so that its keys do not reach readKey as
        // if they were plain settings. With a capacity of 16, the seventeenth channel is read and
        // dropped.
        SavedChannel saved;
        readRelayChannelSection(file, saved);
        if (restore.count < SavedChannels::capacity) restore.list[size_t(restore.count++)] = saved;
    } else if (file.keyIs("[Host]")) {
        readHost(file, hosts);
    } else if (file.keyIs("[HostCache]") || file.keyIs("[Servents]")) {
        readHostList(file, hosts);
    } else {
        return false;
    }
    return true;
}

// Plain keys are read as the table says, wherever they stand; a bad value is
// reported with its line and what is used instead.
void readKey(ConfigFile& file, const char* path, const SettingsObjects& objects, SettingEffects* effects,
             SettingsFileReport* report)
{
    // A name the table does not know is passed over without a message; that includes the lines
    // that open plain sections.
    const Setting* s = settingForFileKey(file.name);
    if (!s) return;
    SettingCheck check;
    // applySetting checks and stores in one step. Just two outcomes count as problems: refused,
    // where nothing was stored, and replaced, where the bound or default was.
    const ApplyOutcome outcome = applySetting(*s, objects, file.getStr(), SettingSource::file, effects, &check);
    if (outcome != ApplyOutcome::refused && outcome != ApplyOutcome::replaced) return;
    SettingsFileProblem problem;
    problem.setting = s;
    problem.line = file.lineNumber();
    copyText(problem.text, file.getStr());
    problem.check = check;
    problem.replaced = outcome == ApplyOutcome::replaced;
    // Read back after applySetting has run, so this is the number now in force: the substitute
    // when replaced, otherwise the value that stayed.
    problem.used = settingNumber(*s, objects);
    char shown[256];
    describeProblem(path, problem, shown, sizeof shown);
    // Shown whatever the log switches say: the operator must hear of it.
    if (problem.replaced)
        logMessage("%s; %d is used instead", shown, int(problem.used));
    else
        logMessage("%s; the value in use stays", shown);
    // The log gets each problem, while the list stops at its capacity of 16. The report may be
    // null, in which case logging is all that happens.
    if (report && report->count < SettingsFileReport::capacity) report->problems[size_t(report->count++)] = problem;
}

}  // namespace

void readRelayChannelSection(ConfigFile& file, SavedChannel& saved)
{
    // Clears whatever the caller's object held, so that a key missing from this section gives the
    // default and not the value of an earlier channel.
    saved = SavedChannel{};
    readUntilEnd(file, [&] {
        if (file.keyIs("name"))
            saved.name.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("genre"))
            saved.genre.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("contactURL"))
            saved.contactURL.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("sourceURL"))
            saved.sourceURL.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("id"))
            saved.id.fromText(file.getStr());
        else if (file.keyIs("sourceProtocol") || file.keyIs("sourceType"))
            saved.sourceProtocol.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("contentType"))
            saved.contentType.set(file.getStr(), StringKind::Plain);
        else if (file.keyIs("bitrate"))
            saved.bitrate = file.getInt();
        else if (file.keyIs("stayConnected"))
            saved.stayConnected = file.getBool();
    });
}

// The keys must match those readRelayChannelSection looks for. An empty source URL is left out,
// which reads back the same because the reader starts from a fresh SavedChannel; the source type
// is written under "sourceProtocol", the newer of the two spellings does not matter to the reader.
void writeRelayChannelSection(ConfigFile& file, const SavedChannel& saved)
{
    file.beginSection("RelayChannel");
    file.writeStr("name", saved.name.text());
    file.writeStr("genre", saved.genre.text());
    if (!saved.sourceURL.isEmpty()) file.writeStr("sourceURL", saved.sourceURL.text());
    file.writeStr("sourceProtocol", saved.sourceProtocol.text());
    file.writeStr("contentType", saved.contentType.text());
    file.writeInt("bitrate", saved.bitrate);
    file.writeStr("contactURL", saved.contactURL.text());
    writeId(file, "id", saved.id);
    file.writeBool("stayConnected", saved.stayConnected);
    file.writeRaw("[End]");
}

// refusesStart judges the row alone, so the replaced flag is tested as well: a value that gave way
// to a substitute does not stop the node. The pointer leads into this report and is good only as
// long as the report lives.
const SettingsFileProblem* SettingsFileReport::refusingStart() const
{
    for (int32_t i = 0; i < count && i < capacity; ++i)
        if (refusesStart(*problems[size_t(i)].setting) && !problems[size_t(i)].replaced) return &problems[size_t(i)];
    return nullptr;
}

// problem.setting must be set, as it is used without a test. The valid values come last, so they
// are the first to be cut when out is too small for a long path or value.
void describeProblem(const char* path, const SettingsFileProblem& problem, char* out, size_t size)
{
    char valid[96];
    describeValidValues(*problem.setting, valid, sizeof valid);
    std::snprintf(out, size, "%s line %d: %s = %s is %s (%s)", path ? path : "", int(problem.line),
                  problem.setting->key, problem.text, problem.check.why(), valid);
}

namespace {

// Shown whatever the log switches say: a lost change must never go unheard.
bool saveFailed(const char* path, const ConfigFile& file, SaveFailure* failure)
{
    // Takes the reason from the file object, so it must be called while that object still exists.
    // It returns false so that saveSettings can report and leave in one statement.
    const char* reason = file.failure()[0] ? file.failure() : "unknown";
    logMessage("Unable to save settings to %s: %s", path ? path : "", reason);
    if (failure) copyText(failure->reason, reason);
    return false;
}

}  // namespace

bool saveSettings(const char* path, const NodeSettings& sm, const ChannelSettings& cm, const NodeState& state,
                  const SavedChannels& saved, const OutgoingPeers& peers, SaveFailure* failure)
{
    ConfigFile file;
    // Nothing has been written at this point. From here on the write calls are not checked one by
    // one; the result is judged at commit.
    if (!file.openWrite(path)) return saveFailed(path, file, failure);
    logMessage("Saving settings to:  %s", path);

    // The settings are only read here; the table's accessors are shared with the reader.
    const SettingsObjects objects{const_cast<NodeSettings*>(&sm), const_cast<ChannelSettings*>(&cm)};
    for (SettingsSection section : {SettingsSection::server, SettingsSection::client, SettingsSection::privacy,
                                    SettingsSection::proxy})
        writeSection(file, section, objects);

    writeFilterSections(file, sm);

    // The mask is read once, so the three lines describe the same moment. notifyUpgrade is not
    // written, because readNotify switches it on by itself.
    uint32_t notify = sm.notifyMask;
    file.beginSection("Notify");
    file.writeBool("Velmoray", notify & NodeSettings::notifyNetwork);
    file.writeBool("Broadcasters", notify & NodeSettings::notifyBroadcasters);
    file.writeBool("TrackInfo", notify & NodeSettings::notifyTrackInfo);
    file.writeRaw("[End]");

    writeAllowMask(file, "Server1", sm.allowServer1);
    writeAllowMask(file, "Server2", sm.allowServer2);

    writeSection(file, SettingsSection::broadcast, objects);
    writeSection(file, SettingsSection::debug, objects);

    // As with the filters, a snapshot is written and not the live list, so count and entries
    // belong together.
    const MountSettings::List mounts = cm.mounts.snapshot();
    for (int32_t i = 0; i < mounts.count && i < MountSettings::capacity; ++i) {
        file.beginSection("Mount");
        file.writeStr("mount", mounts.entries[size_t(i)].mount);
        file.writeStr("fallback", mounts.entries[size_t(i)].fallback);
        file.writeRaw("[End]");
    }

    for (int32_t i = 0; i < saved.count && i < SavedChannels::capacity; ++i) writeRelayChannelSection(file, saved.list[size_t(i)]);

    writeHostSections(file, state, peers);
    // The old file stays as it was when this fails.
    if (!file.commit()) return saveFailed(path, file, failure);
    return true;
}

bool loadSettings(const char* path, NodeSettings& sm, ChannelSettings& cm, HostCache& hosts, SavedChannels& restore,
                  SettingEffects* effects, SettingsFileReport* report)
{
    ConfigFile file;
    // A failed open does not return early: the log mask is still cleared, the default filters are
    // installed and the mounts are emptied before false is returned.
    bool opened = file.openRead(path);
    // The filters are read aside and installed whole at the end: the node may
    // already be serving (a reload), and no check may meet a table half read.
    // A section's flags it leaves out keep what its slot held, so the slots start as they are.
    AddressFilterList filters = sm.filters.snapshot();
    filters.count = 0;
    // Log switches are separate bits, each with its own key. Clearing them first means a switch
    // the file does not mention ends up off instead of keeping its earlier state.
    sm.setLogMask(0);
    // The mounts too: a reload that drops a section drops its settings.
    MountSettings::List mounts;
    if (opened) {
        const SettingsObjects objects{&sm, &cm};
        // Nested sections get each line first. Otherwise the keys inside them, such as "type" or
        // "name", would be looked up in the table as plain settings.
        while (file.nextLine())
            if (!readNestedSection(file, sm, hosts, filters, mounts, restore)) readKey(file, path, objects, effects, report);
    }
    // Must come before replace, so that the node is not left with an empty filter table in
    // between. One "[Filter]" section is enough to keep the defaults out, whatever it contains.
    if (filters.count == 0) filters.setDefaults();
    sm.filters.replace(filters);
    cm.mounts.replace(mounts);
    return opened;
}

bool loadOrCreateSettings(const char* path, NodeSettings& sm, ChannelSettings& cm, NodeState& state,
                          SavedChannels& restore, SettingEffects* effects, SettingsFileReport* report)
{
    {
        // The inner block ends the probe before loadSettings opens the same path again. The result
        // of the save is not used here: if the file could not be written either, loadSettings
        // fails to open it and returns false. No channels or peers are passed, but the host cache
        // in state is written.
        ConfigFile probe;
        if (!probe.openRead(path)) saveSettings(path, sm, cm, state, SavedChannels{}, OutgoingPeers{});
    }
    return loadSettings(path, sm, cm, state.hostCache, restore, effects, report);
}
