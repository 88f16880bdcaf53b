#include "node/AppInstance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/HostAddr.h"
#include "core/Log.h"
#include "node/Node.h"
#include "support/TestFiles.h"
#include "support/ServentTestBed.h"

namespace {

// A front end whose maintenance threads never run, so init only builds the
// node and reads (or writes) its settings file; it asks for errors in a new
// file, as the terminal program does.
class QuietApp : public AppInstance {
public:
    using AppInstance::AppInstance;
    std::unique_ptr<SystemServices> createPlatformServices() override { return std::make_unique<NoThreadServices>(); }
    uint32_t freshSettingsLogMask() override { return LogSwitches::errorsBit; }
};

class FreshSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmoray-app-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        host.settingsPath = dir + "/velmoray.ini";
    }
    void TearDown() override
    {
        // init pointed the process's log gate into the node, which is gone now.
        setProcessLogGate(nullptr);
        logSwitches().mask = 0;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string settingsText()
    {
        return readFile(host.settingsPath);
    }

    std::string dir;
    RecordingAppHost host;
};

TEST_F(FreshSettings, ANewFileIsWrittenWithErrorsOn)
{
    {
        QuietApp app(host);
        ASSERT_TRUE(app.init());
        EXPECT_EQ(app.node()->settings.logMask(), LogSwitches::errorsBit);
    }
    const std::string text = settingsText();
    EXPECT_NE(text.find("logErrors = Yes"), std::string::npos) << text;
    EXPECT_NE(text.find("logDebug = No"), std::string::npos) << text;
}

TEST_F(FreshSettings, AFileThatExistsKeepsWhatItSays)
{
    struct Case {
        const char* debugSection;
        uint32_t mask;
    } cases[] = {
        {"[Debug]\r\nlogErrors = No\r\n", 0},
        {"[Debug]\r\nlogNetwork = Yes\r\n", LogSwitches::networkBit},
        {"", 0},  // a file that never mentions the switches has them off
    };
    for (const Case& c : cases) {
        {
            std::ofstream out(host.settingsPath, std::ios::binary | std::ios::trunc);
            out << "[Server]\r\nserverPort = 7300\r\n" << c.debugSection;
        }
        QuietApp app(host);
        ASSERT_TRUE(app.init());
        EXPECT_EQ(app.node()->settings.logMask(), c.mask) << c.debugSection;
    }
}

// A network of many nodes needs hits to cross a connection in milliseconds and
// a node to feed more than one relay: a new file gets values for that, while
// a file that names its own keeps them.
TEST_F(FreshSettings, ANewFileGetsNetworkValuesAFileThatNamesItsOwnKeepsThem)
{
    struct Case {
        const char* file;  // nullptr: no file yet
        int32_t bandwidth, maxBitrate;
    } cases[] = {
        {nullptr, freshServentBandwidth, freshMaxBitrate},
        {"[Server]\r\nserventBandwidth = 1000\r\nmaxBitrate = 128\r\n", 1000, 128},
        {"[Server]\r\nmaxBitrate = 0\r\n", freshServentBandwidth, 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(host.settingsPath);
        if (c.file) {
            std::ofstream out(host.settingsPath, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        {
            QuietApp app(host);
            ASSERT_TRUE(app.init());
            EXPECT_EQ(app.node()->settings.serventBandwidth.load(), c.bandwidth) << (c.file ? c.file : "new");
            EXPECT_EQ(app.node()->settings.maxBitrate.load(), c.maxBitrate) << (c.file ? c.file : "new");
        }
        setProcessLogGate(nullptr);  // init pointed it into the node, which is gone
        if (!c.file) {
            const std::string text = settingsText();
            EXPECT_NE(text.find("serventBandwidth = 100000\r\n"), std::string::npos) << text;
            EXPECT_NE(text.find("maxBitrate = 640\r\n"), std::string::npos) << text;
        }
    }
}

}  // namespace
