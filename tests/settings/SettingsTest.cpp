/*
 * Checks how a node's settings travel between an ini-like text file and the running objects, and
 * what a load does with values it cannot use. Loading cases write a text to the fixture's path,
 * read it into the node settings, channel manager, host cache and filter list, then compare
 * fields. Saving cases look for exact text in the written file, and round trips load that file
 * into a second node built beside the first. The fixture's objects live through a whole test, so a
 * second load starts from what the first left there, unless a loop rebuilds them. The settings
 * come first, then the state built on them, then the channel manager built on both, and teardown
 * runs the other way.
 */
#include "settings/Settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "channel/ChannelTypes.h"
#include "settings/ManagerFixture.h"
#include "settings/SettingsApply.h"
#include "support/FilterSetup.h"

namespace {

using SM = NodeSettings;

uint32_t ipOf(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

class SettingsTest : public ManagerFixture {
protected:
    // Replaces the file at path() and reads it into the live objects. The settings are not reset
    // first, so a key the text leaves out generally keeps its value from an earlier load in the
    // same test; several tests rely on that.
    bool load(const std::string& text)
    {
        writeFile(path(), text);
        // Emptied before each load, so that the channels found here afterwards can only come from
        // this text.
        restored = SavedChannels{};
        StateEffects effects(*state);  // as the node reads it: the announced address follows forceIP
        return loadSettings(path().c_str(), *servents, *channels, state->hostCache, restored, &effects);
    }

    // Saves the managers' settings with no channels or outgoing peers to list.
    bool save(const std::string& file) { return saveSettings(file.c_str(), *servents, *channels, *state, SavedChannels{}, OutgoingPeers{}); }

    // Collects the heading lines of a saved text in file order, "[End]" lines included. A heading
    // counts only with a line break before it, which holds for the first one too because a saved
    // file begins with an empty line.
    std::vector<std::string> sectionLines(const std::string& text)
    {
        std::vector<std::string> sections;
        size_t pos = 0;
        while ((pos = text.find("\r\n[", pos)) != std::string::npos) {
            // The search starts past the two characters of the line break just matched; from pos
            // itself it would find that same break and give an empty heading.
            size_t end = text.find("\r\n", pos + 2);
            sections.push_back(text.substr(pos + 2, end - pos - 2));
            // Goes on from the break that ends this heading, not from behind it, because the same
            // break may introduce the next heading, as in "[End]\r\n[Filter]". If the heading was
            // the last text without a break, end is npos, substr takes the rest and the next find
            // ends the loop.
            pos = end;
        }
        return sections;
    }

    SavedChannels restored;  // what the last load collected
};

// One line with neither a section heading nor a final line break is a complete file. The other
// values checked are those of a new node, among them the two default filters, which stay because
// the text has no "[Filter]" section.
TEST_F(SettingsTest, SingleBareLineChangesOnlyThatSetting)
{
    ASSERT_TRUE(load("maxIncoming=8"));
    EXPECT_EQ(servents->maxIncoming, 8);
    EXPECT_EQ(servents->maxOutgoing, 3);
    EXPECT_EQ(servents->maxIncomingPerHost, 8);
    EXPECT_EQ(servents->serverPort, 7144);
    EXPECT_STREQ(servents->lookupHost.get().text(), SM::defaultLookupHost);
    EXPECT_EQ(servents->notifyMask, 0xFFFFu);
    EXPECT_EQ(servents->allowServer1, 0xFFu);
    EXPECT_EQ(servents->allowServer2, 4u);
    EXPECT_EQ(channels->icyMetaInterval, 8192);
    ASSERT_EQ(servents->filters.count(), 2);
    EXPECT_EQ(servents->filters.snapshot().slots[0].ip, 0xFFFFFFFFu);
    // 13 is the private, network and direct flags together, the three that a save writes as Yes
    // for this loopback filter.
    EXPECT_EQ(servents->filters.snapshot().slots[1].flags, 13u);
}

// Values that are numbers but too small or too large are moved into range while loading, and each
// setting has a rule of its own. The rows run on the same objects one after the other, so each one
// also replaces what the row before it left.
TEST_F(SettingsTest, LoadingBounds)
{
    // The reader function picks the setting out of the fixture, which lets one table cover fields
    // of the node settings and of the channel manager.
    struct Case {
        const char* line;
        std::function<int32_t(SettingsTest&)> read;
        int32_t expected;
    };
    auto relay = [](SettingsTest& t) { return t.servents->relayBroadcast.load(); };
    // Zero and negative values pass through unchanged; the lift to 300 applies to small positive
    // ones, so 1, 120 and 299 become 300 while -5 stays -5.
    auto query = [](SettingsTest& t) { return t.channels->autoQuery.load(); };
    // This is a choice, not a range with two ends: 0 and 1 are kept, and the other numbers tried,
    // -1 as well as 3 and 7, become 2. Clamping would have turned -1 into 0.
    auto keep = [](SettingsTest& t) { return t.servents->autoRelayKeep.load(); };
    // Clamped at both ends to 0 to 32: -3 gives 0 and 33 gives 32.
    auto perHost = [](SettingsTest& t) { return t.servents->maxIncomingPerHost.load(); };
    auto encoderRate = [](SettingsTest& t) { return t.channels->maxEncoderRateFactor.load(); };
    const Case cases[] = {
        {"relayBroadcast = 10", relay, 30},
        {"relayBroadcast = 0", relay, 30},
        {"relayBroadcast = 29", relay, 30},
        {"relayBroadcast = 31", relay, 31},
        {"relayBroadcast = -1", relay, -1},  // compared unsigned, so not below 30
        {"autoQuery = 1", query, 300},
        {"autoQuery = 120", query, 300},
        {"autoQuery = 299", query, 300},
        {"autoQuery = 0", query, 0},
        {"autoQuery = 301", query, 301},
        {"autoQuery = -5", query, -5},
        {"autoRelayKeep = 7", keep, 2},
        {"autoRelayKeep = -1", keep, 2},
        {"autoRelayKeep = 3", keep, 2},
        {"autoRelayKeep = 1", keep, 1},
        {"autoRelayKeep = 0", keep, 0},
        {"maxIncomingPerHost = 5", perHost, 5},
        {"maxIncomingPerHost = 0", perHost, 0},
        {"maxIncomingPerHost = -3", perHost, 0},
        {"maxIncomingPerHost = 33", perHost, 32},
        {"maxEncoderRateFactor = 4", encoderRate, 4},
        {"maxEncoderRateFactor = 0", encoderRate, 0},
        {"maxEncoderRateFactor = -2", encoderRate, 0},
        {"maxEncoderRateFactor = 5000", encoderRate, 1000},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the checks below are the same lines for the
        // whole table.
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(load(c.line));
        EXPECT_EQ(c.read(*this), c.expected);
    }
}

// A value of the file that is no value of its setting is never taken
// silently: it is reported with its line and what is used instead (the
// bound, the default, or for a port the port in use), and a port that is no
// port keeps the node from starting.
TEST_F(SettingsTest, BadValuesOfTheFileAreReportedWithTheirLineAndGiveWay)
{
    // A null report marks a row whose value is accepted, for which the load must count no problem.
    // The last field says whether that problem has to stop the node from starting, which holds for
    // the port rows only.
    struct Case {
        const char* line;
        std::function<int32_t(SettingsTest&)> read;
        int32_t expected;
        const char* report;  // after "<path> line 2: "
        bool refusesStart;
    };
    // A bad port leaves 7144 here because the loop builds new settings for each row; with the
    // objects of an earlier row it would be whatever port was then in use.
    auto port = [](SettingsTest& t) { return int32_t(t.servents->serverPort.load()); };
    auto bitrate = [](SettingsTest& t) { return t.servents->maxBitrate.load(); };
    auto streams = [](SettingsTest& t) { return t.servents->maxStreams.load(); };
    auto perHost = [](SettingsTest& t) { return t.servents->maxIncomingPerHost.load(); };
    auto meta = [](SettingsTest& t) { return t.channels->icyMetaInterval.load(); };
    auto auth = [](SettingsTest& t) { return t.servents->authType.load(); };
    // The rows cover three ways out. A value past an upper bound takes the bound (40 becomes 32),
    // a value with no usable meaning takes the default (-5 becomes 128), and a port or a named
    // choice keeps the value in use. Port 65535 would fit in 16 bits but is refused, since the
    // range ends at 65534. A blank after a number is accepted, letters after it are not.
    const Case cases[] = {
        {"serverPort = abc", port, 7144,
         "serverPort = abc is not a number (a number from 1 to 65534); the value in use stays", true},
        {"serverPort = 70000", port, 7144,
         "serverPort = 70000 is out of range (a number from 1 to 65534); the value in use stays", true},
        {"serverPort = -1", port, 7144,
         "serverPort = -1 is out of range (a number from 1 to 65534); the value in use stays", true},
        {"serverPort = 0", port, 7144, "serverPort = 0 is out of range (a number from 1 to 65534); the value in use stays",
         true},
        {"serverPort = 65535", port, 7144,
         "serverPort = 65535 is out of range (a number from 1 to 65534); the value in use stays", true},
        {"serverPort = 65534", port, 65534, nullptr, false},
        {"maxBitrate = -5", bitrate, 128, "maxBitrate = -5 is out of range (a number of 0 or more); 128 is used instead",
         false},
        {"maxStreams = 12abc", streams, 0, "maxStreams = 12abc is not a number (a number of 0 or more); 0 is used instead",
         false},
        {"maxStreams = 12 ", streams, 12, nullptr, false},
        {"maxIncomingPerHost = 40", perHost, 32,
         "maxIncomingPerHost = 40 is out of range (a number from 0 to 32); 32 is used instead", false},
        {"icyMetaInterval = 70000", meta, 16384,
         "icyMetaInterval = 70000 is out of range (a number from 0 to 16384); 16384 is used instead", false},
        {"authType = bogus", auth, SM::authCookie,
         "authType = bogus is not one of its names (cookie or http-basic); the value in use stays", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        channels.reset();  // it refers to the settings it was built on
        // The state was built on the settings too, so it also has to go before they are replaced
        // below.
        state.reset();
        servents = std::make_unique<NodeSettings>(fake);  // fresh defaults, nothing kept
        // The log gate is a member of the settings object that was just replaced, so the process
        // has to be pointed at the gate of the new one before the load logs its reports.
        setProcessLogGate(&servents->logGate);
        state = std::make_unique<NodeState>(fake, *servents);
        channels = std::make_unique<ChannelManager>(fake, *servents, *state, recorder);
        writeFile(path(), std::string("[Server]\r\n") + c.line + "\r\n");
        SettingsFileReport report;
        restored = SavedChannels{};
        // A bad value does not make the load fail: it returns true and the trouble appears only in
        // the report. No effects are passed, so the node's announced address is not involved here.
        ASSERT_TRUE(loadSettings(path().c_str(), *servents, *channels, state->hostCache, restored, nullptr, &report));
        EXPECT_EQ(c.read(*this), c.expected);
        EXPECT_EQ(report.count, c.report ? 1 : 0);
        if (c.report) {
            EXPECT_TRUE(logged(path() + " line 2: " + c.report));
            EXPECT_EQ(report.problems[0].line, 2);
        }
        // Finding no refusal is checked as well, so a bad bitrate or an unknown authType must be
        // reported and yet let the node start.
        EXPECT_EQ(report.refusingStart() != nullptr, c.refusesStart);
    }
}

// Until a valid value replaces it, the user's own text stays in the file: a
// save never writes the default or bound the node runs on instead.
TEST_F(SettingsTest, TheFileKeepsTheUsersTextUntilAValidValueIsSaved)
{
    // One good value and two bad ones of different kinds, a number out of range and a word. The
    // node runs on its own values for the bad two while their text waits to be written back.
    ASSERT_TRUE(load("[Server]\r\nserverPort = 7200\r\nmaxBitrate = -5\r\nmaxStreams = lots\r\n"));
    ASSERT_TRUE(save(path()));
    std::string saved = readFile(path());
    EXPECT_NE(saved.find("maxBitrate = -5\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("maxStreams = lots\r\n"), std::string::npos) << saved;
    // The node and its file disagree on purpose at this point: the running limit is 128 while the
    // file still says -5.
    EXPECT_EQ(servents->maxBitrate, 128);

    // Read again as saved: the same report, the same file.
    ASSERT_TRUE(load(saved));
    // Saving what was read from a saved file has to give the same bytes. If the kept text were
    // lost on the second pass, the default would replace the user's line here.
    ASSERT_TRUE(save(path()));
    EXPECT_EQ(readFile(path()), saved);

    // A valid value from the form, and one in the file, end the keeping.
    const SettingsObjects objects{servents.get(), channels.get()};
    // A form value out of range is refused outright, while the same kind of value in a file is
    // replaced by a default. The outcome tells the caller that nothing was taken over.
    EXPECT_EQ(applySetting(*settingForFileKey("maxBitrate"), objects, "-7", SettingSource::form, nullptr),
              ApplyOutcome::refused);
    // An accepted value ends the keeping for this one setting. The save below therefore writes 256
    // for maxBitrate but still "lots" for maxStreams, which nobody has corrected yet.
    EXPECT_EQ(applySetting(*settingForFileKey("maxBitrate"), objects, "256", SettingSource::form, nullptr),
              ApplyOutcome::changed);
    ASSERT_TRUE(save(path()));
    saved = readFile(path());
    EXPECT_NE(saved.find("maxBitrate = 256\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("maxStreams = lots\r\n"), std::string::npos) << saved;
    // A valid line in the file ends the keeping just as the form does; otherwise the next save
    // would bring "lots" back over the 4.
    ASSERT_TRUE(load("[Server]\r\nmaxStreams = 4\r\n"));
    ASSERT_TRUE(save(path()));
    EXPECT_NE(readFile(path()).find("maxStreams = 4\r\n"), std::string::npos);
}

// A save that fails says why, whatever the log switches say.
TEST_F(SettingsTest, AFailedSaveIsLoggedWithItsReason)
{
    // With the mask at 0 no kind of message is switched on, so the line found below shows that a
    // failed save is logged regardless of the switches.
    logSwitches().mask = 0;
    const std::string folder = path("taken");
    // A folder at the target path lets the first step of a save succeed and makes the second one
    // fail.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A save first makes a new file beside the target and then puts it in the target's place. With
    // a missing parent folder the first step fails, with a folder in the way the second does, and
    // the reason names the step followed by the system's own error text.
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {
        {path("missing/velmoray.ini"), "cannot make a new file beside it: No such file or directory"},
        {folder, "cannot replace it: Is a directory"},  // a folder stands where the file should
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SaveFailure failure;
        EXPECT_FALSE(saveSettings(c.file.c_str(), *servents, *channels, *state, SavedChannels{}, OutgoingPeers{},
                                  &failure));
        // The caller's failure record and the log line carry the same reason, so a page that shows
        // the one agrees with a log that shows the other.
        EXPECT_EQ(std::string(failure.reason), c.reason);
        EXPECT_TRUE(logged("Unable to save settings to " + c.file + ": " + c.reason));
    }
}

// Headings such as "[Debug]" do not limit which keys may follow them, and an unknown heading or
// key is passed over without ending the load. The keys sit in sections where a save would not put
// them, in mixed case.
TEST_F(SettingsTest, KeysAreFoundInAnySectionAndIgnoreCase)
{
    ASSERT_TRUE(load("[Debug]\r\nMAXOUTGOING = 4\r\n[Broadcast]\r\nqueryttl = 3\r\nserverport = 7300\r\n"
                     "[Nonsense]\r\nunknownKey = 5\r\nbumpSkips = 12\r\n"));
    EXPECT_EQ(servents->maxOutgoing, 4);
    EXPECT_EQ(servents->queryTTL, 3);
    EXPECT_EQ(servents->serverPort, 7300);
    // The port reaches the node's own address as well as the setting, because load() passes
    // effects tied to this state.
    EXPECT_EQ(state->ownHost().port, 7300);
    EXPECT_EQ(channels->bumpskips, 12);
}

TEST_F(SettingsTest, BooleanForms)
{
    struct Case {
        const char* value;
        bool expected;
    };
    // Yes, y and 1 count as true whatever their case. The other texts tried are false, including
    // "true" and 2, so a value that merely looks affirmative switches a setting off.
    const Case cases[] = {{"YES", true}, {"y", true}, {"1", true}, {"Yes", true},
                          {"true", false}, {"no", false}, {"", false}, {"2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(load(std::string("isRoot = ") + c.value + "\r\nautoConnect = " + c.value + "\r\n"));
        EXPECT_EQ(servents->isRoot, c.expected);
        EXPECT_EQ(servents->autoConnect, c.expected);
    }
}

TEST_F(SettingsTest, LogMaskStartsFromZeroAndCollectsBits)
{
    // Sets bits that the file does not ask for, to show that they do not survive the load.
    servents->setLogMask(0x1E);
    // Each log key that says Yes adds its bit to a mask that begins at 0. Here errors and channel
    // are added, debug is not, and the earlier 0x1E is gone.
    ASSERT_TRUE(load("logErrors = Yes\r\nlogChannel = 1\r\nlogDebug = No\r\npauseLog = Yes\r\n"));
    EXPECT_EQ(servents->logMask(), LogSwitches::errorsBit | LogSwitches::channelBit);
    EXPECT_EQ(servents->logGate.mask, LogSwitches::errorsBit | LogSwitches::channelBit) << "one copy, in this node's log gate";
    EXPECT_TRUE(servents->pauseLog());

    // Log switches differ from ordinary keys, which keep their value when a file leaves them out:
    // a file without log lines ends with a mask of 0.
    ASSERT_TRUE(load("idleSleepTime = 25\r\n"));
    EXPECT_EQ(servents->logMask(), 0u);
    EXPECT_EQ(servents->idleSleepTime, 25);
}

TEST_F(SettingsTest, NotifySection)
{
    ASSERT_TRUE(load("[Notify]\r\nVelmoray = No\r\nBroadcasters = No\r\nTrackInfo = No\r\n[End]\r\n"));
    // Clearing three bits in a new node's 0xFFFF would leave 0xFFF1. The result 1 shows that the
    // section builds its mask afresh, with bit 1 always set since no key of these sections turns
    // it off.
    EXPECT_EQ(servents->notifyMask, 1u);
    ASSERT_TRUE(load("[Notify]\r\nvelmoray = Yes\r\nTrackInfo = Yes\r\n[End]\r\n"));
    // Broadcasters is not named this time and stays off, because the mask is not carried over from
    // the defaults.
    EXPECT_EQ(servents->notifyMask, 1u | 2u | 8u);
}

TEST_F(SettingsTest, AllowMasksStartFromTheCurrentMask)
{
    ASSERT_TRUE(load("[Server1]\r\nallowData = No\r\nallowBroadcast = No\r\n[End]\r\n"
                     "[Server2]\r\nallowHTML = Yes\r\nallowBroadcast = Yes\r\nmaxIncoming = 2\r\n[End]\r\n"));
    // Server1 starts at 0xFF and loses just the two bits its section denies. This is the opposite
    // of the notify mask, where leaving a key out means off.
    EXPECT_EQ(servents->allowServer1, 0xFFu & ~(SM::allowData | SM::allowBroadcast));
    // Server2 begins with broadcast as its one permission, the 4 of a new node, and gains HTML;
    // its "allowBroadcast = Yes" changes nothing.
    EXPECT_EQ(servents->allowServer2, SM::allowHTML | SM::allowBroadcast);
    EXPECT_EQ(servents->maxIncoming, 6) << "other keys inside the section are not settings";
}

TEST_F(SettingsTest, FilterSections)
{
    ASSERT_TRUE(load("[Filter]\r\nip = 10.0.0.255\r\nprivate = Yes\r\nnetwork = Yes\r\n[End]\r\n"
                     "[Filter]\r\nip = 203.0.113.7\r\nban = Yes\r\nallow = No\r\n[End]\r\n"));
    // The sections of the file take over the list from slot 0 on, so two sections leave two
    // filters, not two more behind the defaults.
    ASSERT_EQ(servents->filters.count(), 2);
    EXPECT_EQ(servents->filters.snapshot().slots[0].ip, ipOf(10, 0, 0, 255));
    EXPECT_EQ(servents->filters.snapshot().slots[0].flags, AddressFilter::flagPrivate | AddressFilter::flagNetwork);
    EXPECT_EQ(servents->filters.snapshot().slots[1].ip, ipOf(203, 0, 113, 7));
    // Slot 1 held the loopback default (13); "allow" cleared the network flag, ban was added,
    // and the flags the section does not name stayed.
    EXPECT_EQ(servents->filters.snapshot().slots[1].flags, AddressFilter::flagBan | AddressFilter::flagPrivate | AddressFilter::flagDirect);
    EXPECT_FALSE(servents->matchesFilter(AddressFilter::flagNetwork, HostAddr(ipOf(8, 8, 8, 8), 0)));

    // A section with an unreadable ip still uses a slot, with mask 0 matching nothing.
    ASSERT_TRUE(load("[Filter]\r\nip = 300.1.1.1\r\n[End]\r\n"));
    // One section now gives a count of 1, though the load before left two filters: the count
    // follows the file, not the earlier list.
    EXPECT_EQ(servents->filters.count(), 1);
    EXPECT_EQ(servents->filters.snapshot().slots[0].ip, 0u);
}

// One "[Mount]" section per mount: its fallback. Sections a reload no longer
// has are dropped, and a save writes what was read.
TEST_F(SettingsTest, MountSectionsNameEachMountsFallback)
{
    ASSERT_TRUE(load("[Mount]\r\nmount = /live\r\nfallback = /backup\r\n[End]\r\n"
                     "[Mount]\r\nmount = /night.ogg\r\nfallback = FEDCBA9876543210FEDCBA9876543210\r\n[End]\r\n"
                     "[Mount]\r\nfallback = /nowhere\r\n[End]\r\n"  // no mount: nothing
                     "maxIncoming = 9\r\n"));
    // The lookup copies the fallback into the caller's buffer, whose size is passed with each
    // call.
    char target[MountEntry::textCapacity];
    struct Case {
        const char* mount;
        const char* fallback;  // null: none
    } cases[] = {
        {"/live", "/backup"}, {"/live?player=1", "/backup"}, {"/live ", "/backup"},
        {"/night.ogg", "FEDCBA9876543210FEDCBA9876543210"}, {"/night", nullptr}, {"/other", nullptr}, {"", nullptr},
    };
    // A lookup ignores a query after "?" and a trailing blank, but otherwise needs the whole name:
    // "/night" does not match "/night.ogg". A fallback can be another mount or a 32-digit id, and
    // both come back as written.
    for (const Case& c : cases) {
        const bool found = channels->mounts.fallbackFor(c.mount, target, sizeof target);
        EXPECT_EQ(found, c.fallback != nullptr) << c.mount;
        if (found && c.fallback) {
            EXPECT_STREQ(target, c.fallback) << c.mount;
        }
    }
    // The file has three sections but the last one names no mount, so it leaves no entry.
    EXPECT_EQ(channels->mounts.snapshot().count, 2);
    EXPECT_EQ(servents->maxIncoming, 9) << "the keys after the sections are read as ever";

    // Saved under another name because load() overwrites path(), and this text is needed again
    // after the next load has dropped the mounts.
    const std::string copy = path() + ".copy";
    ASSERT_TRUE(save(copy));
    EXPECT_NE(readFile(copy).find("\r\n[Mount]\r\nmount = /live\r\nfallback = /backup\r\n[End]\r\n"),
              std::string::npos);
    ASSERT_TRUE(load("maxIncoming = 6\r\n"));
    EXPECT_FALSE(channels->mounts.knows("/live")) << "a reload without the section drops it";
    ASSERT_TRUE(load(readFile(copy)));
    EXPECT_TRUE(channels->mounts.fallbackFor("/live", target, sizeof target));
    EXPECT_STREQ(target, "/backup");
    EXPECT_EQ(channels->mounts.snapshot().count, 2);
}

// The list has one slot more than it can use. The fiftieth section is still parsed, into slot 49,
// but the count stops at 49, so that filter is never consulted when matching.
TEST_F(SettingsTest, FiftyFilterSectionsKeepFortyNine)
{
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += "[Filter]\r\nip = 10.0.0." + std::to_string(i + 1) + "\r\nnetwork = Yes\r\n[End]\r\n";
    ASSERT_TRUE(load(text));
    EXPECT_EQ(servents->filters.count(), 49);
    EXPECT_EQ(servents->filters.snapshot().slots[48].ip, ipOf(10, 0, 0, 49));
    EXPECT_EQ(servents->filters.snapshot().slots[49].ip, ipOf(10, 0, 0, 50)) << "parsed into the spare slot";
    EXPECT_FALSE(servents->matchesFilter(AddressFilter::flagNetwork, HostAddr(ipOf(10, 0, 0, 50), 0)));
    EXPECT_TRUE(servents->matchesFilter(AddressFilter::flagNetwork, HostAddr(ipOf(10, 0, 0, 49), 0)));
}

// A text that is too long is shortened, not refused. Of 200 characters the password keeps the
// first 63 and the other four keep 127.
TEST_F(SettingsTest, TextSettingsAreCutToTheirCapacity)
{
    std::string longText(200, 'p');
    ASSERT_TRUE(load("password = " + longText + "\r\nlookupHost = " + longText + "\r\nproxyHost = " + longText +
                     "\r\nproxyLogin = " + longText + "\r\nproxyPass = " + longText + "\r\n"));
    EXPECT_EQ(std::string(servents->password.get().text()), longText.substr(0, 63));
    EXPECT_EQ(std::string(servents->lookupHost.get().text()), longText.substr(0, 127));
    EXPECT_EQ(std::string(servents->proxyHost.get().text()), longText.substr(0, 127));
    EXPECT_EQ(std::string(servents->proxyLogin.get().text()), longText.substr(0, 127));
    EXPECT_EQ(std::string(servents->proxyPass.get().text()), longText.substr(0, 127));
}

// icyPassword is a second name for the password, accepted when reading. A save writes the value
// under "password" alone, so a file that used the other name changes over at its first save.
TEST_F(SettingsTest, IcyPasswordIsReadButNeverWritten)
{
    ASSERT_TRUE(load("icyPassword = hackme\r\n"));
    EXPECT_STREQ(servents->password.get().text(), "hackme");
    ASSERT_TRUE(save(path()));
    std::string text = readFile(path());
    // The line break in front ties the match to a whole line, so a longer key that merely ends in
    // "password" cannot satisfy it.
    EXPECT_NE(text.find("\r\npassword = hackme\r\n"), std::string::npos);
    EXPECT_EQ(text.find("icyPassword"), std::string::npos);
}

TEST_F(SettingsTest, ForceIpBecomesTheOwnAddress)
{
    // The port comes after the address in the file, yet the node's own address must end up with
    // both, so the result may not depend on the order of the two lines.
    ASSERT_TRUE(load("forceIP = 10.1.2.3\r\nserverPort = 7200\r\n"));
    EXPECT_STREQ(servents->forceIP.get().text(), "10.1.2.3");
    EXPECT_EQ(state->ownHost(), HostAddr(ipOf(10, 1, 2, 3), 7200));
}

TEST_F(SettingsTest, EnumeratedTexts)
{
    // Names are compared without regard to case. "never" makes the cookies persist and "session",
    // further down, makes them end with the session.
    ASSERT_TRUE(load("authType = HTTP-BASIC\r\ncookiesExpire = Never\r\n"));
    EXPECT_EQ(servents->authType, SM::authHttpBasic);
    EXPECT_TRUE(servents->cookiesPersist);
    // Has to follow the load above: both settings now differ from their defaults, so a reset
    // caused by the unknown words would show. "basic" is not short for "http-basic".
    ASSERT_TRUE(load("authType = basic\r\ncookiesExpire = forever\r\n"));
    EXPECT_EQ(servents->authType, SM::authHttpBasic) << "an unknown value leaves the setting";
    EXPECT_TRUE(servents->cookiesPersist);
    ASSERT_TRUE(load("authType = cookie\r\ncookiesExpire = session\r\n"));
    EXPECT_EQ(servents->authType, SM::authCookie);
    EXPECT_FALSE(servents->cookiesPersist);
}

TEST_F(SettingsTest, HostSectionsAndTheOlderHostList)
{
    // Covers three ways to list hosts: "[Host]" sections with keys, and the bare address lines of
    // "[HostCache]" and "[Servents]". In a "[Host]" section type and address may come in either
    // order, and an address without a port gets 7144.
    ASSERT_TRUE(load("[Host]\r\ntype = CHANNEL\r\naddress = 198.51.100.2:7145\r\ntime = 600\r\n"
                     "networkID = 000102030405060708090A0B0C0D0E0F\r\n[End]\r\n"
                     "[Host]\r\naddress = 198.51.100.3\r\ntype = servent\r\n[End]\r\n"
                     "[Host]\r\naddress = nonsense\r\ntype = SERVENT\r\n[End]\r\n"
                     "[HostCache]\r\n203.0.113.5\r\n203.0.113.6:7200\r\nnot an address\r\n[End]\r\n"
                     "[Servents]\r\n203.0.113.7\r\n[End]\r\n"));
    HostCacheEntry channelHost = state->hostCache.entryAt(0);
    EXPECT_EQ(channelHost.type, hostChannel);
    EXPECT_EQ(channelHost.address, HostAddr(ipOf(198, 51, 100, 2), 7145));
    EXPECT_EQ(channelHost.time, 600u);
    // The last two of the 32 hex digits fill the last of the 16 bytes, so this check would catch
    // an id that is cut short or shifted.
    EXPECT_EQ(channelHost.networkID.id[15], 0x0F);

    HostCacheEntry defaultPort = state->hostCache.entryAt(1);
    EXPECT_EQ(defaultPort.type, hostServent);
    EXPECT_EQ(defaultPort.address, HostAddr(ipOf(198, 51, 100, 3), 7144));
    EXPECT_EQ(defaultPort.time, fake.getTime()) << "time 0 means now";

    EXPECT_EQ(state->hostCache.countHostsOfType(hostServent), 4);
    EXPECT_EQ(state->hostCache.entryAt(3).address, HostAddr(ipOf(203, 0, 113, 6), 7200));
    EXPECT_EQ(state->hostCache.entryAt(4).address, HostAddr(ipOf(203, 0, 113, 7), 7144));
}

// IPv6 filters go to the file and come back as they were; IPv6 players are
// kept in the host cache for their preview wait but never written, since the
// file's hosts are the peers' kind, IPv4.
TEST_F(SettingsTest, IPv6FiltersAreSavedAndIPv6PlayersAreNot)
{
    // The third prefix length, 200, is longer than the 128 bits of an IPv6 address. Its section
    // still counts as a filter, but as one that is not in use.
    ASSERT_TRUE(load("[Filter]\r\nip = 2001:db8::/32\r\nban = Yes\r\nnetwork = Yes\r\n[End]\r\n"
                     "[Filter]\r\nip = ::1\r\nprivate = Yes\r\nnetwork = Yes\r\ndirect = Yes\r\n[End]\r\n"
                     "[Filter]\r\nip = 2001:db8::/200\r\nnetwork = Yes\r\n[End]\r\n"));
    const AddressFilterList filters = servents->filters.snapshot();
    ASSERT_EQ(filters.count, 3);
    EXPECT_TRUE(filters.slots[0].isIPv6());
    // The field holds 33 for a /32, one more than the written length. Code that prints or compares
    // a prefix has to allow for this, and the saved text below shows 32 again.
    EXPECT_EQ(filters.slots[0].prefix6, 33u);
    EXPECT_EQ(filters.slots[0].flags, AddressFilter::flagBan | AddressFilter::flagNetwork);
    EXPECT_TRUE(filters.slots[1].isIPv6());
    EXPECT_FALSE(filters.slots[2].isUsed()) << "an address that is none matches nothing";

    in6_addr player{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db9::5", &player), 1);
    // An IPv6 and an IPv4 player are remembered side by side, so the absence of the first from the
    // file cannot be explained by players being left out altogether.
    state->hostCache.rememberHost(HostAddr::fromIPv6(player.s6_addr, 0), hostStream, 500, UniqueId{});
    state->hostCache.rememberHost(HostAddr(ipOf(192, 0, 2, 9), 0), hostStream, 600, UniqueId{});
    ASSERT_TRUE(save(path()));
    const std::string text = readFile(path());
    // Flags that are off are written as No instead of being left out. This matters on reading,
    // because a flag that a section does not name keeps what its slot held before.
    EXPECT_NE(text.find("[Filter]\r\nip = 2001:db8::/32\r\nprivate = No\r\nban = Yes\r\nnetwork = Yes\r\ndirect = No\r\n[End]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Filter]\r\nip = ::1\r\nprivate = Yes\r\n"), std::string::npos);
    EXPECT_NE(text.find("address = 192.0.2.9:0\r\n"), std::string::npos);
    EXPECT_EQ(text.find("2001:db9"), std::string::npos);
    // The IPv6 player must not turn up as an empty IPv4 address either, which could happen if only
    // the IPv4 part of its entry were written.
    EXPECT_EQ(text.find("address = 0.0.0.0"), std::string::npos);

    ASSERT_TRUE(load(text));
    const AddressFilterList again = servents->filters.snapshot();
    // Compares the unusable third filter as well as the two good ones, so its slot has to come
    // back the same after the trip through the file.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.slots[i].ip6, filters.slots[i].ip6) << i;
        EXPECT_EQ(again.slots[i].prefix6, filters.slots[i].prefix6) << i;
        EXPECT_EQ(again.slots[i].flags, filters.slots[i].flags) << i;
    }
}

TEST_F(SettingsTest, SaveWritesTheSectionsInOrder)
{
    // Without a remembered host the file would have no "[Host]" section to check.
    state->hostCache.rememberHost(HostAddr(ipOf(203, 0, 113, 5), 7144), hostServent, 500, UniqueId{});
    ASSERT_TRUE(save(path()));
    EXPECT_TRUE(logged("Saving settings to:  " + path()));

    std::string text = readFile(path());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the file
    // begins with exactly these lines, the empty first one included.
    EXPECT_EQ(text.rfind("\r\n[Server]\r\nserverPort = 7144\r\nautoServe = Yes\r\nforceIP = \r\nisRoot = No\r\n", 0), 0u);
    // "[End]" appears after the sections that can repeat or have keys of their own meaning, such
    // as filters and hosts. "[Server]", "[Client]" and the other plain groups have none, since
    // their keys are read wherever they stand. The two "[Filter]" entries are the two default
    // filters.
    const std::vector<std::string> expected = {
        "[Server]",  "[Client]", "[Privacy]", "[Proxy]",     "[Filter]", "[End]",  "[Filter]", "[End]", "[Notify]",
        "[End]",     "[Server1]", "[End]",    "[Server2]",   "[End]",    "[Broadcast]", "[Debug]", "[Host]", "[End]"};
    EXPECT_EQ(sectionLines(text), expected);
    EXPECT_NE(text.find("\r\n[Host]\r\ntype = SERVENT\r\naddress = 203.0.113.5:7144\r\ntime = 500\r\n[End]\r\n"),
              std::string::npos)
        << "no networkID line for the public network";
    EXPECT_NE(text.find("authType = cookie\r\ncookiesExpire = session\r\nnetworkID = 00000000000000000000000000000000\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Filter]\r\nip = 127.0.0.1\r\nprivate = Yes\r\nban = No\r\nnetwork = Yes\r\ndirect = Yes\r\n[End]"),
              std::string::npos);
    EXPECT_NE(text.find("[Server2]\r\nallowHTML = No\r\nallowData = No\r\nallowServent = No\r\nallowBroadcast = Yes\r\n[End]"),
              std::string::npos);
}

// The settings are changed first because a value still at its default would come back right even
// if it were never written. A new setting needs a line in both halves: one that changes it and one
// that checks it in the second node.
TEST_F(SettingsTest, SaveAndLoadReproduceEverySetting)
{
    NodeSettings& a = *servents;
    ChannelManager& c = *channels;
    a.serverPort = 7200;
    a.autoServe = false;
    a.forceIP.set("10.1.2.3");
    a.isRoot = true;
    a.maxBitrate = 512;
    a.maxStreams = 4;
    a.maxIncoming = 9;
    a.maxOutgoing = 5;
    a.maxTryout = 11;
    a.minConnected = 2;
    a.maxPreviewTime = 120;
    a.maxPreviewWait = 600;
    a.serventBandwidth = 2000;
    a.firewallTimeout = 45;
    a.forceNormal = true;
    // The text contains a colon, which must not be taken for a separator.
    a.rootMsg.set("Root says: mind the gap", StringKind::Plain);
    a.authType = SM::authHttpBasic;
    a.cookiesPersist = true;
    a.networkID.generate(fake);
    a.autoConnect = false;
    a.lookupHost.set("boot.velmoray.example:7300");
    a.tryoutDelay = 20;
    a.refreshHTML = 9;
    a.relayBroadcast = 120;
    a.queryTTL = 5;
    a.autoRelayKeep = 1;
    a.autoIDLEkill = true;
    a.password.set("s3cret pass");
    a.useFlowControl = false;
    a.ignoreRootMsg = true;
    a.notifyMask = SM::notifyUpgrade | SM::notifyBroadcasters;
    a.allowServer1 = 0xFFu & ~(SM::allowData | SM::allowBroadcast);
    a.allowServer2 = SM::allowHTML | SM::allowBroadcast;
    a.setLogMask(LogSwitches::debugBit | LogSwitches::networkBit | LogSwitches::channelBit);
    a.setPauseLog(true);
    a.idleSleepTime = 25;
    a.proxyType = SM::proxySocks5;
    a.proxyHost.set("proxy.velmoray.example");
    a.proxyPort = 1081;
    a.proxyAuthenticate = true;
    a.proxyLogin.set("me");
    a.proxyPass.set("pw");
    setFilters(a.filters, {{ipOf(10, 0, 0, 255), AddressFilter::flagPrivate | AddressFilter::flagNetwork},
                           {ipOf(203, 0, 113, 7), AddressFilter::flagBan},
                           {ipOf(255, 255, 255, 255), AddressFilter::flagNetwork | AddressFilter::flagDirect}});
    // One host belongs to a network of its own, so the optional networkID line is written and read
    // for it, while the other two go without.
    UniqueId privateNet;
    privateNet.generate(fake);
    NodeState& as = *state;
    as.hostCache.rememberHost(HostAddr(ipOf(203, 0, 113, 5), 7144), hostServent, 500, UniqueId{});
    as.hostCache.rememberHost(HostAddr(ipOf(198, 51, 100, 2), 7145), hostChannel, 600, privateNet);
    as.hostCache.rememberHost(HostAddr(ipOf(192, 0, 2, 9), 80), hostStream, 700, UniqueId{});

    c.maxStreamsPerChannel = 3;
    c.minBroadcastTTL = 2;
    c.maxBroadcastTTL = 6;
    c.pushTries = 4;
    c.pushTimeout = 30;
    c.maxPushHops = 5;
    c.autoQuery = 600;
    c.bumpskips = 40;
    c.maxUptime = 3600;
    c.broadcastMsgInterval = 20;
    // The value contains " = " itself. Only the first equals sign of the line may separate key
    // from value, or the text would come back cut or shifted.
    c.broadcastMsg.set("DJ here = on air", StringKind::Plain);
    c.icyMetaInterval = 4096;
    c.deadHitAge = 900;
    c.forceReadDelay = 5;
    UniqueId broadcastID = c.broadcastID;

    SavedChannels kept;
    // Fills the list with the channels to save and returns how many there are. This manager has
    // none, so the file gets no "[RelayChannel]" section.
    kept.count = c.savedChannels(kept.list);
    ASSERT_TRUE(saveSettings(path().c_str(), a, c, as, kept, OutgoingPeers{}));
    EXPECT_EQ(readFile(path()).find("[RelayChannel]"), std::string::npos) << "no channels to save";

    NodeSettings b(fake);  // its own log switches and idle pause, at their defaults
    // The second node is built in order of dependence, and as local objects its parts are
    // destroyed in reverse, so none outlives what it refers to.
    NodeState bs(fake, b);
    ChannelManager d(fake, b, bs, recorder);
    EXPECT_EQ(a.logMask(), LogSwitches::debugBit | LogSwitches::networkBit | LogSwitches::channelBit)
        << "a second node leaves the first one's log switches alone";
    // Ties the load to the second node's state; its own address, checked below, follows forceIP
    // and the port through this.
    StateEffects effects(bs);
    ASSERT_TRUE(loadSettings(path().c_str(), b, d, bs.hostCache, restored, &effects));

    EXPECT_EQ(b.serverPort, 7200);
    EXPECT_FALSE(b.autoServe);
    EXPECT_STREQ(b.forceIP.get().text(), "10.1.2.3");
    EXPECT_EQ(bs.ownHost(), HostAddr(ipOf(10, 1, 2, 3), 7200));
    EXPECT_TRUE(b.isRoot);
    EXPECT_EQ(b.maxBitrate, 512);
    EXPECT_EQ(b.maxStreams, 4);
    EXPECT_EQ(b.maxIncoming, 9);
    EXPECT_EQ(b.maxOutgoing, 5);
    EXPECT_EQ(b.maxTryout, 11);
    EXPECT_EQ(b.minConnected, 2);
    EXPECT_EQ(b.maxPreviewTime, 120);
    EXPECT_EQ(b.maxPreviewWait, 600);
    EXPECT_EQ(b.serventBandwidth, 2000);
    EXPECT_EQ(b.firewallTimeout, 45);
    EXPECT_TRUE(b.forceNormal);
    EXPECT_STREQ(b.rootMsg.get().text(), "Root says: mind the gap");
    EXPECT_EQ(b.rootMsg.get().kind, StringKind::Plain);
    EXPECT_EQ(b.authType, SM::authHttpBasic);
    EXPECT_TRUE(b.cookiesPersist);
    EXPECT_TRUE(b.networkID.equals(a.networkID));
    EXPECT_FALSE(b.autoConnect);
    EXPECT_STREQ(b.lookupHost.get().text(), "boot.velmoray.example:7300");
    EXPECT_EQ(b.tryoutDelay, 20);
    EXPECT_EQ(b.refreshHTML, 9);
    EXPECT_EQ(b.relayBroadcast, 120);
    EXPECT_EQ(b.queryTTL, 5);
    EXPECT_EQ(b.autoRelayKeep, 1);
    EXPECT_TRUE(b.autoIDLEkill);
    EXPECT_STREQ(b.password.get().text(), "s3cret pass");
    EXPECT_FALSE(b.useFlowControl);
    EXPECT_TRUE(b.ignoreRootMsg);
    EXPECT_EQ(b.notifyMask, SM::notifyUpgrade | SM::notifyBroadcasters);
    EXPECT_EQ(b.allowServer1, 0xFFu & ~(SM::allowData | SM::allowBroadcast));
    EXPECT_EQ(b.allowServer2, SM::allowHTML | SM::allowBroadcast);
    EXPECT_EQ(b.logMask(), LogSwitches::debugBit | LogSwitches::networkBit | LogSwitches::channelBit);
    EXPECT_TRUE(b.pauseLog());
    EXPECT_EQ(b.idleSleepTime, 25);
    EXPECT_EQ(a.idleSleepTime, 25);
    EXPECT_EQ(b.proxyType, SM::proxySocks5);
    EXPECT_STREQ(b.proxyHost.get().text(), "proxy.velmoray.example");
    EXPECT_EQ(b.proxyPort, 1081);
    EXPECT_TRUE(b.proxyAuthenticate);
    EXPECT_STREQ(b.proxyLogin.get().text(), "me");
    EXPECT_STREQ(b.proxyPass.get().text(), "pw");

    // Stops the test if the count is off, since the loop below takes three slots for granted.
    ASSERT_EQ(b.filters.count(), 3);
    const AddressFilterList saved = a.filters.snapshot(), loaded = b.filters.snapshot();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded.slots[i].ip, saved.slots[i].ip) << i;
        EXPECT_EQ(loaded.slots[i].flags, saved.slots[i].flags) << i;
    }
    // Goes through the whole cache, unused slots included, so the load must restore the entries in
    // the same places and add none.
    for (int32_t i = 0; i < HostCache::capacity; ++i) {
        HostCacheEntry saved = as.hostCache.entryAt(i), loaded = bs.hostCache.entryAt(i);
        EXPECT_EQ(loaded.type, saved.type) << i;
        EXPECT_EQ(loaded.address, saved.address) << i;
        EXPECT_EQ(loaded.time, saved.time) << i;
        EXPECT_TRUE(loaded.networkID.equals(saved.networkID)) << i;
    }

    EXPECT_EQ(d.maxStreamsPerChannel, 3);
    EXPECT_EQ(d.minBroadcastTTL, 2);
    EXPECT_EQ(d.maxBroadcastTTL, 6);
    EXPECT_EQ(d.pushTries, 4);
    EXPECT_EQ(d.pushTimeout, 30);
    EXPECT_EQ(d.maxPushHops, 5);
    EXPECT_EQ(d.autoQuery, 600);
    EXPECT_EQ(d.bumpskips, 40);
    EXPECT_EQ(d.maxUptime, 3600);
    EXPECT_EQ(d.broadcastMsgInterval, 20);
    EXPECT_STREQ(d.broadcastMsg.get().text(), "DJ here = on air");
    EXPECT_EQ(d.icyMetaInterval, 4096);
    EXPECT_TRUE(d.broadcastID.equals(broadcastID));
    EXPECT_EQ(d.deadHitAge, 900);
    EXPECT_EQ(d.forceReadDelay, 5);
}

// Saves a node as it was built. The mask of notices is the value that does not survive unchanged:
// 0xFFFF comes back as the named bits, since the section has a key for no others.
TEST_F(SettingsTest, DefaultsSurviveASaveAndLoad)
{
    ASSERT_TRUE(save(path()));
    NodeSettings b(fake);
    NodeState bs(fake, b);
    ChannelManager d(fake, b, bs, recorder);
    ASSERT_TRUE(loadSettings(path().c_str(), b, d, bs.hostCache, restored));
    EXPECT_EQ(b.notifyMask, 0xFFFFu & (SM::notifyUpgrade | SM::notifyNetwork | SM::notifyBroadcasters | SM::notifyTrackInfo))
        << "a written Notify section keeps only the four known bits";
    EXPECT_EQ(b.filters.count(), 2);
    EXPECT_EQ(b.relayBroadcast, 300);
    EXPECT_EQ(b.maxIncoming, 6);
    EXPECT_STREQ(b.lookupHost.get().text(), SM::defaultLookupHost);
    EXPECT_TRUE(d.broadcastID.equals(channels->broadcastID));
    // A port of -1 has to pass through the file as a negative number; it stands for a port that
    // was never set.
    EXPECT_EQ(b.proxyPort, -1);
}

TEST_F(SettingsTest, SavedTextsCannotStartLinesOfTheirOwn)
{
    // A root node's message or an admin form text may carry line breaks.
    servents->rootMsg.set("hi\r\nmaxStreams = 77\r\n[Filter]\r\nip = 8.8.8.8\nban = Yes\r\n[End]", StringKind::Plain);
    // A single line feed without a carriage return must be defused as well as the full line breaks
    // in the message above.
    servents->password.set("pw\nisRoot = Yes");
    ASSERT_TRUE(save(path()));

    NodeSettings b(fake);
    NodeState bs(fake, b);
    ChannelManager d(fake, b, bs, recorder);
    ASSERT_TRUE(loadSettings(path().c_str(), b, d, bs.hostCache, restored));
    // Had the message been written as it is, its second line would have set this to 77, the
    // password would have turned isRoot on, and its "[Filter]" part would have changed the filter
    // list.
    EXPECT_EQ(b.maxStreams, 0);
    EXPECT_FALSE(b.isRoot);
    EXPECT_EQ(b.filters.count(), 2);
    EXPECT_STREQ(b.rootMsg.get().text(), "hi  maxStreams = 77  [Filter]  ip = 8.8.8.8 ban = Yes  [End]");
    EXPECT_STREQ(b.password.get().text(), "pw isRoot = Yes");
}

TEST_F(SettingsTest, MissingFileIsCreatedFromTheDefaults)
{
    // Set before the file exists, to show that the new file is written from the settings in use
    // and not from built-in values.
    servents->maxIncoming = 11;
    ASSERT_TRUE(loadOrCreateSettings(path().c_str(), *servents, *channels, *state, restored));
    EXPECT_TRUE(logged("Saving settings to:  " + path()));
    EXPECT_EQ(servents->maxIncoming, 11);
    EXPECT_EQ(servents->filters.count(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The file holds the node's passwords, so only its owner may read or write it. The mask 0777
    // drops the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(path()).find("maxIncoming = 11\r\n"), std::string::npos);
}

TEST_F(SettingsTest, UnwritableAndUnreadableFileKeepTheDefaults)
{
    logSwitches().mask = LogSwitches::errorsBit;
    std::string nowhere = path("missing/dir/velmoray.ini");
    // Emptied so that the two filters found at the end must have been installed by the failed
    // load, not left over from the fixture.
    servents->filters.clear();
    EXPECT_FALSE(save(nowhere));
    EXPECT_TRUE(logged("Unable to save settings to " + nowhere +
                       ": cannot make a new file beside it: No such file or directory"));
    // The folder does not exist, so the file can be neither read nor created. The call reports
    // failure but still leaves the node with working defaults and filters.
    EXPECT_FALSE(loadOrCreateSettings(nowhere.c_str(), *servents, *channels, *state, restored));
    EXPECT_EQ(servents->filters.count(), 2) << "the default filters are installed";
    EXPECT_EQ(servents->maxIncoming, 6);
}

TEST_F(SettingsTest, HostileFilesLoadWhatTheyCan)
{
    std::string garbage;
    // Gives the same bytes on each run: the first is 13, a carriage return, the second 252.
    // Because 7919 is odd, each run of 256 steps goes through the 256 byte values once, so NUL,
    // line breaks and brackets are all among them.
    for (int i = 0; i < 4096; ++i) garbage += char((i * 7919 + 13) & 0xFF);
    // The length is given because a string built from the literal alone would end at the NUL
    // inside it.
    std::string nulBytes("maxIncoming = 4\0junk\r\nmaxOutgoing = 7\r\n", 38);

    struct Case {
        const char* what;
        std::string text;
        std::function<void(SettingsTest&)> check;
    };
    const Case cases[] = {
        {"binary garbage", garbage, [](SettingsTest& t) { EXPECT_GE(t.servents->filters.count(), 1); }},
        {"garbage around a good line", garbage + "\r\nmaxOutgoing = 7\r\n" + garbage,
         [](SettingsTest& t) { EXPECT_EQ(t.servents->maxOutgoing, 7); }},
        {"NUL inside a line", nulBytes,
         [](SettingsTest& t) {
             // The NUL ends the value, so "junk" is dropped and 4 still counts as a number; the
             // next line is read as usual.
             EXPECT_EQ(t.servents->maxIncoming, 4);
             EXPECT_EQ(t.servents->maxOutgoing, 7);
         }},
        {"section without [End] runs to the end", "[Filter]\r\nip = 10.0.0.1\r\nnetwork = Yes\r\nmaxIncoming = 9\r\n",
         [](SettingsTest& t) {
             // With no "[End]" the section takes in the rest of the file. The maxIncoming line is
             // then an unknown filter key, and the setting keeps its 6.
             EXPECT_EQ(t.servents->filters.count(), 1);
             EXPECT_EQ(t.servents->maxIncoming, 6);
         }},
        // Out of their ranges: the defaults, and the port as it was, never a wrapped one.
        {"huge numbers", "maxIncoming = 99999999999999999999999\r\nmaxOutgoing = -99999999999999999999\r\nserverPort = 99999\r\n",
         [](SettingsTest& t) {
             EXPECT_EQ(t.servents->maxIncoming, 6);
             EXPECT_EQ(t.servents->maxOutgoing, 3);
             EXPECT_EQ(t.servents->serverPort, NodeSettings::defaultPort);
         }},
        {"over-long line", "password = " + std::string(1000, 'x') + "\r\nmaxTryout = 3\r\n",
         [](SettingsTest& t) {
             // The remainder of the long line must not be taken for lines of its own, and the
             // short line after it is still read.
             EXPECT_EQ(std::string(t.servents->password.get().text()), std::string(63, 'x'));
             EXPECT_EQ(t.servents->maxTryout, 3);
         }},
        {"keys without values", "maxIncoming\r\nlookupHost\r\n= 5\r\n=\r\n[End]\r\n[End] = x\r\n",
         [](SettingsTest& t) {
             EXPECT_EQ(t.servents->maxIncoming, 6) << "no number: the default";
             // A text key without a value is a valid empty text and replaces the default name,
             // unlike the number key above it.
             EXPECT_STREQ(t.servents->lookupHost.get().text(), "");
         }},
        {"bad hosts and identifiers",
         "[Host]\r\naddress = 999.1.1.1:7144\r\ntype = SERVENT\r\n[End]\r\n[Host]\r\n[End]\r\n"
         "networkID = XYZ\r\nbroadcastID = 0123\r\n[HostCache]\r\n1.2.3.4:99999\r\n",
         [](SettingsTest& t) {
             // The first number 999, a section with no address and the port 99999 each make a host
             // unusable, so none of the three is stored.
             EXPECT_EQ(t.state->hostCache.countHostsOfType(hostServent), 0);
             EXPECT_FALSE(t.servents->networkID.isNonZero());
             EXPECT_FALSE(t.channels->broadcastID.isNonZero());
         }},
        {"many filter sections", [] {
             std::string s;
             // Four times as many sections as there are slots: those past the spare slot must not
             // be written beyond the end of the list.
             for (int i = 0; i < 200; ++i) s += "[Filter]\r\nip = 255.255.255.255\r\n[End]\r\n";
             return s;
         }(),
         [](SettingsTest& t) { EXPECT_EQ(t.servents->filters.count(), 49); }},
        {"lone CR and LF", "\r\r\r\n\n\n\rmaxOutgoing = 2", [](SettingsTest& t) { EXPECT_EQ(t.servents->maxOutgoing, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        channels.reset();  // it refers to the settings it was built on
        // Each row gets a new node, taken down and rebuilt in order of dependence, so that the
        // defaults a check expects are not left-overs of an earlier row.
        state.reset();
        servents = std::make_unique<NodeSettings>(fake);
        setProcessLogGate(&servents->logGate);
        state = std::make_unique<NodeState>(fake, *servents);
        channels = std::make_unique<ChannelManager>(fake, *servents, *state, recorder);
        // Gives the manager an id before the load, so the row with bad identifiers shows that an
        // unreadable broadcastID clears the old one instead of leaving it.
        channels->broadcastID.generate(fake);
        // None of these texts makes the load as a whole fail; each row loses only the parts that
        // cannot be read.
        EXPECT_TRUE(load(c.text));
        c.check(*this);
        // Holds for each row: the list is never left empty and never counts its spare slot.
        EXPECT_GT(servents->filters.count(), 0);
        EXPECT_LE(servents->filters.count(), 49);
    }
}

// The path names the fixture's folder. The call returns true, as for a file with nothing in it,
// and the defaults stay in place.
TEST_F(SettingsTest, DirectoryInPlaceOfTheFile)
{
    EXPECT_TRUE(loadOrCreateSettings(dir.c_str(), *servents, *channels, *state, restored));
    EXPECT_EQ(servents->filters.count(), 2);
    EXPECT_EQ(servents->maxIncoming, 6);
}

TEST_F(SettingsTest, RelayChannelSectionRoundTrip)
{
    SavedChannel out;
    out.name.set("Jazz FM", StringKind::Plain);
    out.genre.set("jazz", StringKind::Plain);
    out.contactURL.set("http://jazz.velmoray.example/", StringKind::Plain);
    out.sourceURL.set("http://stream.velmoray.example:8000/jazz", StringKind::Plain);
    out.id.generate(fake);
    out.sourceProtocol.set(getProtocolName(SourceProtocol::HTTP), StringKind::Plain);
    out.contentType.set(getTypeName(ContentType::MP3), StringKind::Plain);
    out.bitrate = 128;
    out.stayConnected = true;

    ConfigFile writer;
    ASSERT_TRUE(writer.openWrite(path().c_str()));
    writeRelayChannelSection(writer, out);
    // A channel with no source URL of its own, to check that the line is left out instead of
    // written empty.
    SavedChannel relayed;
    relayed.name.set("Relay only", StringKind::Plain);
    relayed.sourceProtocol.set(getProtocolName(SourceProtocol::VELMORAY), StringKind::Plain);
    writeRelayChannelSection(writer, relayed);
    // The written text takes its place at the path only with the commit, so the file must not be
    // read before it.
    ASSERT_TRUE(writer.commit());

    std::string text = readFile(path());
    EXPECT_NE(text.find("\r\n[RelayChannel]\r\nname = Jazz FM\r\ngenre = jazz\r\nsourceURL = http://stream.velmoray.example:8000/jazz\r\n"
                        "sourceProtocol = HTTP\r\ncontentType = MP3\r\nbitrate = 128\r\n"
                        "contactURL = http://jazz.velmoray.example/\r\n"),
              std::string::npos);
    // The search starts at the second channel's name, because the first channel does have a
    // sourceURL line.
    EXPECT_EQ(text.find("sourceURL", text.find("Relay only")), std::string::npos) << "an empty source URL is left out";

    ConfigFile reader;
    ASSERT_TRUE(reader.openRead(path().c_str()));
    SavedChannel in;
    // The caller has to step over the empty line and the heading itself; the section reader starts
    // with the first key after the heading.
    ASSERT_TRUE(reader.nextLine());  // the empty line
    ASSERT_TRUE(reader.nextLine());
    ASSERT_TRUE(reader.keyIs("[RelayChannel]"));
    readRelayChannelSection(reader, in);
    EXPECT_STREQ(in.name.text(), "Jazz FM");
    EXPECT_STREQ(in.genre.text(), "jazz");
    EXPECT_STREQ(in.contactURL.text(), "http://jazz.velmoray.example/");
    EXPECT_STREQ(in.sourceURL.text(), "http://stream.velmoray.example:8000/jazz");
    EXPECT_EQ(in.name.kind, StringKind::Plain);
    EXPECT_TRUE(in.id.equals(out.id));
    EXPECT_EQ(getProtocolFromName(in.sourceProtocol.text()), SourceProtocol::HTTP);
    EXPECT_EQ(getTypeFromName(in.contentType.text()), ContentType::MP3);
    EXPECT_EQ(in.bitrate, 128);
    EXPECT_TRUE(in.stayConnected);
}

TEST_F(SettingsTest, RelayChannelSectionReaderAcceptsOtherSpellings)
{
    // There is no "[End]", so the section ends with the file. sourceType is accepted as another
    // name for sourceProtocol, and the bad id and bitrate come out as no id and 0.
    writeFile(path(), "sourceType = file\r\ncontentType = ogg\r\nid = short\r\nbitrate = x\r\n");
    ConfigFile reader;
    ASSERT_TRUE(reader.openRead(path().c_str()));
    SavedChannel in;
    in.bitrate = 99;  // the reader starts from an empty description
    readRelayChannelSection(reader, in);
    // Kept as written; the channel manager reads the names when it restores the channel.
    EXPECT_STREQ(in.sourceProtocol.text(), "file");
    EXPECT_EQ(getProtocolFromName(in.sourceProtocol.text()), SourceProtocol::FILE);
    EXPECT_EQ(getTypeFromName(in.contentType.text()), ContentType::OGG);
    EXPECT_FALSE(in.id.isNonZero());
    EXPECT_EQ(in.bitrate, 0);
    EXPECT_FALSE(in.stayConnected);

    writeFile(path(), "sourceProtocol = gopher\r\n[End]\r\nname = after\r\n");
    // The same reader is opened again on the new text and starts at its beginning.
    ASSERT_TRUE(reader.openRead(path().c_str()));
    readRelayChannelSection(reader, in);
    // The unknown name is kept as text and only becomes UNKNOWN when it is looked up, so reading
    // the section does not fail on it.
    EXPECT_EQ(getProtocolFromName(in.sourceProtocol.text()), SourceProtocol::UNKNOWN);
    EXPECT_TRUE(in.name.isEmpty()) << "reading stops at [End]";
}

TEST_F(SettingsTest, SavedChannelsAndConnectedPeersAreWrittenAndChannelsCollectedOnLoad)
{
    SavedChannels saved;
    const char* names[] = {"First", "Second"};
    for (const char* name : names) {
        // Takes the next free slot and counts it in one step; count has to match the filled slots,
        // since the save goes by it.
        SavedChannel& ch = saved.list[size_t(saved.count++)];
        ch.name.set(name, StringKind::Plain);
        ch.sourceProtocol.set("HTTP", StringKind::Plain);
        ch.id.generate(fake);
    }
    OutgoingPeers peers;
    UniqueId privateNet;
    privateNet.generate(fake);
    // The last field says whether the connection is complete. Only the first and third peers are,
    // and the third belongs to a private network.
    peers.list[0] = OutgoingPeer{HostAddr(ipOf(203, 0, 113, 8), 7144), UniqueId{}, true};
    peers.list[1] = OutgoingPeer{HostAddr(ipOf(203, 0, 113, 9), 7144), UniqueId{}, false};  // still connecting
    peers.list[2] = OutgoingPeer{HostAddr(ipOf(198, 51, 100, 4), 7200), privateNet, true};
    peers.count = 3;
    // Already in the cache as the first peer: listed once, as the connected peer.
    state->hostCache.rememberHost(HostAddr(ipOf(203, 0, 113, 8), 7144), hostServent, 500, UniqueId{});
    state->hostCache.rememberHost(HostAddr(ipOf(192, 0, 2, 1), 7144), hostServent, 400, UniqueId{});
    ASSERT_TRUE(saveSettings(path().c_str(), *servents, *channels, *state, saved, peers));

    std::string text = readFile(path());
    // The heading and the name are searched as one piece, so each position belongs to a whole
    // section and the comparison below shows that the order of the list is kept.
    size_t first = text.find("[RelayChannel]\r\nname = First\r\n");
    size_t second = text.find("[RelayChannel]\r\nname = Second\r\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // The current time tells the two sources of this address apart: the connected peer is written
    // with the time of the save, its cache entry would have had 500.
    size_t nowText = text.find("address = 203.0.113.8:7144\r\ntime = " + std::to_string(fake.getTime()) + "\r\n");
    EXPECT_NE(nowText, std::string::npos) << "a connected peer is listed as seen now";
    // Starts one character past the first match, so only a second listing of the address could be
    // found.
    EXPECT_EQ(text.find("address = 203.0.113.8:7144", nowText + 1), std::string::npos) << "and its cache entry not again";
    EXPECT_EQ(text.find("203.0.113.9"), std::string::npos) << "a peer not yet connected is not listed";
    EXPECT_NE(text.find("address = 198.51.100.4:7200\r\n"), std::string::npos);
    EXPECT_NE(text.find("address = 192.0.2.1:7144\r\ntime = 400\r\n"), std::string::npos);

    NodeSettings b(fake);
    NodeState bs(fake, b);
    ChannelManager d(fake, b, bs, recorder);
    SavedChannels collected;
    ASSERT_TRUE(loadSettings(path().c_str(), b, d, bs.hostCache, collected));
    ASSERT_EQ(collected.count, 2);
    EXPECT_STREQ(collected.list[0].name.text(), "First");
    EXPECT_STREQ(collected.list[1].name.text(), "Second");
    EXPECT_TRUE(collected.list[1].id.equals(saved.list[1].id));
    EXPECT_EQ(d.countChannels(), 0) << "loading only collects the channels; the node restores them";
    EXPECT_EQ(bs.hostCache.countHostsOfType(hostServent), 3);
}

}  // namespace

namespace {

// A proxied connection sees the file's proxy settings; the default port it
// fills in is saved with them.
TEST_F(SettingsTest, ProxySettingsReachConnectionsAndTheFilledInPortIsSaved)
{
    ASSERT_TRUE(load("[Proxy]\r\nproxyType = 4\r\nproxyHost = 127.0.0.8\r\nproxyPort = -1\r\n"
                     "proxyAuthenticate = Yes\r\nproxyLogin = alice\r\nproxyPass = pw1\r\n"));
    ProxySettings seen = servents->proxySettings();
    // The file stores the proxy type as a number, and 4 is read as SOCKS5.
    EXPECT_EQ(seen.type, ProxySettings::socks5);
    EXPECT_STREQ(seen.host, "127.0.0.8");
    // -1 passes through unresolved, which leaves the choice of a port to the code that connects.
    EXPECT_EQ(seen.port, -1);
    EXPECT_TRUE(seen.authenticate);
    EXPECT_STREQ(seen.login, "alice");
    EXPECT_STREQ(seen.pass, "pw1");

    // The node settings are themselves a ProxyConfig, and the port is stored through that base,
    // without use of anything else in the node.
    ProxyConfig& config = *servents;
    // For SOCKS5 the default port is 1080. Storing it replaces the -1, so the save below writes
    // the number really used and a later load finds it already set.
    config.storeProxyPort(seen.defaultPort());
    ASSERT_TRUE(save(path()));
    std::string text = readFile(path());
    EXPECT_NE(text.find("\r\nproxyPort = 1080\r\n"), std::string::npos) << text;
    ASSERT_TRUE(load(text));
    EXPECT_EQ(servents->proxySettings().port, 1080);
}

}  // namespace
