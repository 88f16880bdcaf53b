#pragma once
// Shared set-up for the manager tests: fake clock and random numbers, a host
// that records log lines, both managers at their defaults, and a scratch
// directory that is removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "settings/SettingsTable.h"
#include "support/FakeServices.h"
#include "support/TestFiles.h"

// What a change of a setting sets off, for settings without a whole node:
// the run-time state follows, the listeners and broadcasts are only noted.
struct StateEffects : SettingEffects {
    explicit StateEffects(NodeState& s) : state(s) {}
    void restartListeners() override { state.restartServers = true; }
    void broadcastMessageChanged() override { ++broadcastMessages; }
    void forcedAddressChanged() override { state.followForcedAddress(); }
    NodeState& state;
    int broadcastMessages = 0;
};

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmoray-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        servents = std::make_unique<NodeSettings>(fake);
        state = std::make_unique<NodeState>(fake, *servents);
        channels = std::make_unique<ChannelManager>(fake, *servents, *state, recorder);
        // The test's thread logs through these settings' switches.
        setProcessLogGate(&servents->logGate);
    }

    void TearDown() override
    {
        setProcessLogGate(nullptr);
        channels.reset();
        state.reset();
        servents.reset();
        logSwitches().mask = 0;
        logSwitches().pauseLog = false;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const char* name = "velmoray.ini") const { return (std::filesystem::path(dir) / name).string(); }

    void writeFile(const std::string& file, const std::string& text) const
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }

    static std::string readFile(const std::string& file) { return ::readFile(file); }

    bool logged(const std::string& text) { return recorder.has(text); }

public:  // table-driven checks reach the managers through a reference
    FakeServices fake;
    RecordingAppHost recorder;
    std::string dir;
    std::unique_ptr<NodeSettings> servents;
    std::unique_ptr<NodeState> state;
    std::unique_ptr<ChannelManager> channels;
};
