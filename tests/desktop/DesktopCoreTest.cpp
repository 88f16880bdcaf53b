/*
 * Drives a desktop core and the node inside it through control requests, notices, menus and
 * connection lists, and checks the results against a recording view and fake services. The fixture
 * writes a settings file into a temporary directory, starts the core there and waits for the
 * node's threads. Tests then put channels, hits and connections straight into the node and read
 * back the text a user would see. Effects that may arrive from another thread are polled for with
 * a time limit. The links test reads its own file and needs no core.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "desktop/ChannelMenu.h"
#include "desktop/DesktopCore.h"
#include "desktop/RecordingView.h"
#include "node/MaintenanceThreads.h"
#include "node/Node.h"
#include "servent/Servent.h"
#include "servent/ServentTable.h"
#include "net/TcpSocket.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "stream/StreamLoop.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"

namespace {

using Calls = std::vector<std::string>;

// A desktop core on fake services, in a directory of its own (the play action
// writes its playlist into the working directory), with the listeners off.
class DesktopCoreTest : public ::testing::Test {
protected:
    DesktopCoreTest()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/velmoray-desktop-XXXXXX";
        dir = ::mkdtemp(pattern);
        // With a null buffer getcwd allocates the result itself, which is why the destructor
        // passes it to free.
        previousDir = ::getcwd(nullptr, 0);
        EXPECT_EQ(::chdir(dir.c_str()), 0);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the core reads it.
        std::ofstream(dir + "/velmoray.ini") << "[Server]\nautoServe = No\nserverPort = 7390\n[Client]\nautoConnect = No\n";
        DesktopOptions options;
        options.settingsPath = dir + "/velmoray.ini";
        core = std::make_unique<DesktopCore>(options, view, DesktopCore::Loop{[this] { ++quits; }, [this] { ++shows; }});
        EXPECT_TRUE(core->start([this] {
            auto services = std::make_unique<FakeServices>();
            // The raw pointer is taken before ownership moves to the core. It lets tests inspect
            // the services, and is valid only as long as the core keeps them.
            fake = services.get();
            // The node's threads sleep for real, so its clock moves at about the real pace.
            services->realSleep = true;
            return std::unique_ptr<SystemServices>(std::move(services));
        }));
        // Every switch in the low 16 bits is on, so the lines that logged looks for are not
        // filtered out.
        logSwitches().mask = 0xFFFF;
        // Stopping a node waits for the threads that run; these must have begun.
        MaintenanceThreads& m = core->node().maintenance();
        for (ThreadRecord* record : {&m.serverRecord, &m.connectRecord, &m.idleRecord})
            EXPECT_TRUE(waitUntil([record] {
                // A lock that cannot be taken means the thread is running and holds it. If the
                // attempt succeeds, the thread has not begun, so the lock is given back for it and
                // the wait goes on.
                if (!record->lock.try_lock()) return true;
                record->lock.unlock();
                return false;
            }));
    }
    ~DesktopCoreTest() override
    {
        // The core goes first, while the view, the counters its callbacks touch and the working
        // directory still exist. Members are destroyed in reverse order, so without this the
        // counters would go before the core.
        core.reset();
        EXPECT_EQ(::chdir(previousDir), 0);
        std::free(previousDir);
        std::system(("rm -rf " + dir).c_str());
    }

    // Matches a whole line, not a part of one.
    bool logged(const std::string& line)
    {
        for (const std::string& l : view.logLines())
            if (l == line) return true;
        return false;
    }

    // The identifier depends on n alone, so two calls with the same n describe the same channel.
    // Tests use this to tie a hit to a channel.
    ChannelInfo channelInfo(uint8_t n, const char* name)
    {
        ChannelInfo info;
        info.id.id[0] = n;
        info.id.id[15] = 0x5A;
        info.name.set(name);
        info.bitrate = 128;
        info.contentType = ContentType::MP3;
        return info;
    }

    std::string dir;
    char* previousDir = nullptr;
    RecordingView view;
    FakeServices* fake = nullptr;
    std::unique_ptr<DesktopCore> core;
    std::atomic<int> quits{0}, shows{0};
};

TEST_F(DesktopCoreTest, AnswersTheRequestsOfLaterCopies)
{
    // 7390 is the serverPort the fixture wrote into the settings file.
    EXPECT_EQ(core->answerControl("PORT"), "PORT 7390");
    EXPECT_TRUE(logged("PORT request: 7390"));
    EXPECT_EQ(core->answerControl("SHOW"), "OK");
    EXPECT_EQ(core->answerControl("QUIT"), "OK");
    // Exactly one call each shows that PORT triggered neither callback and that SHOW and QUIT did
    // not trigger each other's.
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(core->answerControl("DESTROY"), "ERROR");
}

TEST_F(DesktopCoreTest, AForwardedPlayRequestPlaysTheChannelThisNodeCarries)
{
    const ChannelInfo info = channelInfo(7, "Local FM");
    // The channel exists before the request, so the play finds it on this node and needs no search
    // of the network.
    Channel* ch = core->node().channels.newChannel(info);
    ASSERT_NE(ch, nullptr);
    char id[UniqueId::textCapacity];
    info.id.toText(id, sizeof id);

    core->answerControl(std::string("PLAY ") + id);
    EXPECT_TRUE(logged(std::string("URL request: ") + id));
    bool played = false;
    // The player may be launched after answerControl has returned, so this polls for up to five
    // seconds, 500 rounds of 10 ms.
    for (int i = 0; i < 500 && !played; ++i) {
        for (const std::string& call : fake->shellCalls()) played |= call.find("play.pls") != std::string::npos;
        if (!played) ::usleep(10000);
    }
    EXPECT_TRUE(played);
    std::stringstream playlist;
    // The playlist is named without a directory and lands in the working directory, which the
    // fixture moved to dir.
    playlist << std::ifstream(dir + "/play.pls").rdbuf();
    EXPECT_NE(playlist.str().find(std::string("http://localhost:7390/stream/") + id), std::string::npos)
        << playlist.str();
    EXPECT_EQ(ch->prefetch.load(), DesktopCore::playPrefetch);
    const Calls calls = view.takeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        std::string("balloon:Message from Velmoray:|") + DesktopCore::connectingText),
              calls.end());
}

TEST_F(DesktopCoreTest, ABadForwardedIdentifierPlaysNothing)
{
    // Four digits are far short of a full identifier of 32. The pause that follows gives a play
    // started on another thread time to show up, as an immediate check could pass too early.
    core->answerControl("PLAY 1234");
    ::usleep(50000);
    EXPECT_TRUE(fake->shellCalls().empty());
}

TEST_F(DesktopCoreTest, NotificationTogglesFlipTheBitAndSaveAtOnce)
{
    // The return value is the new state of the bit: false here means it was on to begin with, and
    // the second toggle below turns it on again.
    EXPECT_FALSE(core->toggleNotifyBit(noticeTrack));
    std::stringstream file;
    file << std::ifstream(dir + "/velmoray.ini").rdbuf();
    // The file is read with the core still running, so the change was written by the toggle and
    // not at shutdown.
    EXPECT_NE(file.str().find("TrackInfo = No"), std::string::npos) << file.str();
    EXPECT_TRUE(core->toggleNotifyBit(noticeTrack));
}

TEST(DesktopLinks, TheFileBesideTheSettingsReplacesThePlaceholders)
{
    char pattern[] = "/tmp/velmoray-links-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    // The help line under [Other] must be ignored, and the one under [Desktop] ends in a space and
    // a carriage return that must not become part of the address.
    std::ofstream(dir + "/" + DesktopLinks::fileName)
        << "[Other]\nhelp = http://wrong.example/\n[Desktop]\r\nhelp = http://help.example.org/ \r\nportalName = Radio\n";
    DesktopLinks links;
    // The argument is the path of the settings file, which does not exist here; only its directory
    // matters for finding the links file.
    links.read(dir + "/velmoray.ini");
    EXPECT_EQ(links.help, "http://help.example.org/");
    EXPECT_EQ(links.portalName, "Radio");
    // A key the file does not mention keeps its built-in value.
    EXPECT_EQ(links.yellowPages, DesktopLinks().yellowPages);
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(DesktopCoreTest, TheUpgradePromptComesAfterAnUpgradeNoticeAtMostOnceAnHour)
{
    // An ordinary network message must not make the prompt due.
    core->onNotify(noticeNetworkMessage, "hello");
    EXPECT_FALSE(core->upgradePromptDue());
    core->onNotify(noticeUpgrade, "new version");
    EXPECT_FALSE(core->upgradePromptDue());  // no download address known
    core->node().state.updateURL.set("http://www.example.com/download");
    // The refused question above did not use up the hour: the prompt is due as soon as an address
    // is known. Asking successfully does use it up, so the next call says no.
    EXPECT_TRUE(core->upgradePromptDue());
    EXPECT_FALSE(core->upgradePromptDue());
    // One past the interval makes the prompt due again without a second notice.
    fake->advance(DesktopCore::upgradePromptEvery + 1);
    EXPECT_TRUE(core->upgradePromptDue());
}

TEST_F(DesktopCoreTest, TheChannelMenuIsSortedCutAndMarked)
{
    ChannelManager& channels = core->node().channels;
    EXPECT_TRUE(buildChannelMenu(channels).empty());
    ChannelHit hit;
    hit.host = HostAddr(0xC6120010u, 7144);
    ChannelHit busy = hit;
    // This becomes the only hit for Alpha, so its entry is greyed; the other channels have a hit
    // that is not busy.
    busy.busy = 1;
    ASSERT_TRUE(channels.hitLists().storeHit(channelInfo(1, "beta"), hit));
    ASSERT_TRUE(channels.hitLists().storeHit(channelInfo(2, "Alpha"), busy));
    ASSERT_TRUE(channels.hitLists().storeHit(channelInfo(3, std::string(40, 'z').c_str()), hit));
    // Has the identifier of the stored beta hit, so the menu ticks that entry instead of adding
    // another.
    Channel* receiving = channels.newChannel(channelInfo(1, "beta"));
    ASSERT_NE(receiving, nullptr);
    receiving->setStatus(ChannelStatus::RECEIVE);

    const std::vector<ChannelMenuEntry> menu = buildChannelMenu(channels);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "Alpha  (128 kb/s MP3)");
    EXPECT_TRUE(menu[0].greyed);
    EXPECT_FALSE(menu[0].ticked);
    EXPECT_EQ(menu[1].label, "beta  (128 kb/s MP3)");
    EXPECT_TRUE(menu[1].ticked);
    EXPECT_FALSE(menu[1].greyed);
    // A name of 40 characters is cut to 32 and given three dots, and the bitrate and type follow
    // uncut.
    EXPECT_EQ(menu[2].label, std::string(32, 'z') + "...  (128 kb/s MP3)");
}

// A local broadcast has no hit list on its own node: the menu's group of own
// channels shows it, above the network's, which stays as it was.
TEST_F(DesktopCoreTest, OwnChannelsMakeTheirOwnGroupOfTheChannelMenu)
{
    ChannelManager& channels = core->node().channels;
    EXPECT_TRUE(buildOwnChannelMenu(channels).empty());
    Channel* broadcast = channels.newChannel(channelInfo(5, "Zed Radio"));
    Channel* waiting = channels.newChannel(channelInfo(6, "alpha"));
    ASSERT_NE(broadcast, nullptr);
    ASSERT_NE(waiting, nullptr);
    // Only this channel gets a status that ticks its entry; the other stays as it was created and
    // is listed unticked.
    broadcast->setStatus(ChannelStatus::BROADCAST);

    EXPECT_TRUE(buildChannelMenu(channels).empty()) << "no hit list names them";
    const std::vector<ChannelMenuEntry> own = buildOwnChannelMenu(channels);
    ASSERT_EQ(own.size(), 2u);
    // Sorting ignores case: by character code the capital Z of Zed Radio would come before the
    // small a.
    EXPECT_EQ(own[0].label, "alpha  (128 kb/s MP3)");
    EXPECT_FALSE(own[0].ticked);
    EXPECT_EQ(own[0].info.id, channelInfo(6, "alpha").id);
    // The entry carries the channel's place in the table, which leads back to this very channel.
    EXPECT_EQ(own[0].tableIndex, waiting->index.load());
    EXPECT_EQ(own[1].label, "Zed Radio  (128 kb/s MP3)");
    EXPECT_TRUE(own[1].ticked);
    EXPECT_FALSE(own[1].greyed);
}

// A player the stream loop serves has no slot: it is listed after the slots,
// as a STREAM slot would be, and its line stops it.
TEST_F(DesktopCoreTest, TheConnectionsListShowsStreamsServedWithoutASlot)
{
    Node& node = core->node();
    StreamLoop& loop = node.streamLoop();
    // The node may have started the loop already; it is started here only when it has no threads.
    ASSERT_TRUE(loop.threadCount() > 0 || loop.start(1));
    Channel* ch = node.channels.newChannel(channelInfo(3, "Looped"));
    ASSERT_NE(ch, nullptr);
    int ends[2];
    // A local socket pair stands for the player's connection. The loop gets one end, and the other
    // stays open until the test ends, so the player does not appear to hang up by itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    TcpSocket sock(ends[0]);
    // A socket pair has no network address, so the one the list should show is set by hand.
    sock.host = HostAddr(0x7F000001u, 40000);
    StreamHandoff h;
    h.kind = StreamHandoff::Kind::raw;
    h.channel = ch;
    // This position is the last number in the expected line.
    h.pos = 5;
    h.rules = RawRules{};
    h.generation = ch->packets.generation();
    ch->listeners.fetch_add(1);
    ASSERT_TRUE(loop.adopt(std::move(h), sock));

    std::vector<ListLine> lines = core->connectionLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "STREAM-CONNECTED-0s  -  127.0.0.1:40000  -  5 ");
    // Numbers from the size of the slot table upwards stand for loop streams, so disconnect can
    // tell them from real slots.
    EXPECT_GE(lines.back().slot, node.servents.size());
    core->disconnect(lines.back().slot);
    // The stream may go a moment after disconnect returns, so this waits until its line is no
    // longer last. Other connections may remain, hence the two conditions.
    EXPECT_TRUE(waitUntil([&] { return core->connectionLines().empty() || core->connectionLines().back().text != lines.back().text; }));
    ::close(ends[1]);
}

TEST_F(DesktopCoreTest, TheDialogListsShowConnectionsChannelsAndSearchResults)
{
    Node& node = core->node();
    Servent& stream = node.servents.slot(5);
    stream.type = Servent::typeStream;
    stream.status = Servent::statusConnected;
    stream.setSendPos(77);
    std::string line;
    for (const ListLine& l : core->connectionLines())
        if (l.slot == 5) line = l.text;
    // The slot is put back before anything is checked, so that the rest of the test and the node's
    // shutdown do not meet a connection that is not there.
    stream.type = Servent::typeNone;
    stream.status = Servent::statusNone;
    EXPECT_EQ(line, "STREAM-CONNECTED-0s  -  0.0.0.0:0  -  77 ");

    ASSERT_NE(node.channels.newChannel(channelInfo(9, "A name longer than sixteen")), nullptr);
    const std::vector<ListLine> channels = core->channelLines();
    ASSERT_EQ(channels.size(), 1u);
    // The name is cut to 16 characters, without the dots the channel menu adds.
    EXPECT_EQ(channels[0].text, "0. A name longer th - 128 kb/s - WAIT");

    // A search empties the lists no relay uses; the hits come in afterwards.
    core->search("jazz");
    ChannelHit hit;
    hit.host = HostAddr(0xC6120010u, 7144);
    ASSERT_TRUE(node.channels.hitLists().storeHit(channelInfo(4, "Jazz"), hit));
    // Stored like the Jazz hit but not matching the search, so it must be missing from the
    // results; Jazz matches despite its capital.
    ASSERT_TRUE(node.channels.hitLists().storeHit(channelInfo(5, "Rock"), hit));
    const std::vector<ListLine> found = core->searchLines();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "Jazz - 128 kb/s - 0/1");
    // The empty identifier stands for no selection and gets a message instead of a relay.
    EXPECT_EQ(core->relaySearchResult(UniqueId()), "Please select a channel");
    for (auto [state, text] : {std::pair{NodeSettings::firewallOff, "Normal"},
                               std::pair{NodeSettings::firewallOn, "Firewalled"},
                               std::pair{NodeSettings::firewallUnknown, "Unknown"}}) {
        node.state.firewallState = state;
        EXPECT_EQ(core->firewallText(), text);
    }
}

}  // namespace
