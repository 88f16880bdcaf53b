// Saving never leaves a cut or mixed settings file: the new file replaces the
// old one whole or not at all, saves that race each other each write a whole
// file, and a failed write (a full disk) keeps the old file and says so.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "settings/ManagerFixture.h"
#include "settings/ConfigFile.h"
#include "settings/Settings.h"

namespace {

class SettingsSave : public ManagerFixture {
protected:
    bool save() { return saveSettings(path().c_str(), *servents, *channels, *state, SavedChannels{}, OutgoingPeers{}); }

    // Files in the scratch directory other than the settings file.
    int strayFiles()
    {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().filename() != "velmoray.ini";
        return n;
    }
};

TEST_F(SettingsSave, AnUnfinishedFileNeverReplacesTheOldOne)
{
    writeFile(path(), "[Server]\r\nserverPort = 7000\r\n");
    {
        ConfigFile file;
        ASSERT_TRUE(file.openWrite(path().c_str()));
        file.writeInt("serverPort", 9000);
        // Gone without a commit, as when the node dies in the middle of a save.
    }
    EXPECT_EQ(readFile(path()), "[Server]\r\nserverPort = 7000\r\n");
    EXPECT_EQ(strayFiles(), 0);

    ConfigFile file;
    ASSERT_TRUE(file.openWrite(path().c_str()));
    file.writeInt("serverPort", 9000);
    EXPECT_EQ(readFile(path()), "[Server]\r\nserverPort = 7000\r\n") << "the old file stays until the commit";
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readFile(path()), "serverPort = 9000\r\n");
    EXPECT_EQ(strayFiles(), 0);
    EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsSave, SavesRacingEachOtherAlwaysLeaveOneWholeFile)
{
    ASSERT_TRUE(save());
    const std::string whole = readFile(path());
    ASSERT_NE(whole.find("[Server]"), std::string::npos);

    std::atomic<bool> saving{true};
    std::atomic<int> partial{0}, reads{0};
    std::thread reader([&] {
        while (saving) {
            std::string now = readFile(path());
            ++reads;
            if (now != whole) ++partial;
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t)
        savers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) EXPECT_TRUE(save());
        });
    for (auto& s : savers) s.join();
    saving = false;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0) << "a reader saw a file being written";
    EXPECT_EQ(readFile(path()), whole);
    EXPECT_EQ(strayFiles(), 0);
}

TEST_F(SettingsSave, AFullDiskKeepsTheOldFileAndSaysSo)
{
    logSwitches().mask = LogSwitches::errorsBit;
    writeFile(path(), "[Server]\r\nserverPort = 7000\r\n");
    // Files may grow to 1000 bytes only, as on a disk that is full; the
    // settings file is several times larger.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool saved = save();
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(saved);
    EXPECT_EQ(readFile(path()), "[Server]\r\nserverPort = 7000\r\n");
    EXPECT_EQ(strayFiles(), 0);
    EXPECT_TRUE(logged("Unable to save settings to " + path() + ": cannot write the new file: File too large"));
}

}  // namespace
