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
#include "settings/ServentManager.h"
#include "support/FakeServices.h"

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmoray-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        servents = std::make_unique<ServentManager>(fake);
        channels = std::make_unique<ChannelManager>(fake, *servents, recorder);
    }

    void TearDown() override
    {
        servents.reset();
        channels.reset();
        logSwitches().mask = 0;
        logSwitches().pauseLog = false;
        fake.idleSleepTime = 10;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const char* name = "velmoray.ini") const { return (std::filesystem::path(dir) / name).string(); }

    void writeFile(const std::string& file, const std::string& text) const
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string readFile(const std::string& file) const
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    bool logged(const std::string& text)
    {
        for (const auto& line : recorder.lines())
            if (line.second == text) return true;
        return false;
    }

public:  // table-driven checks reach the managers through a reference
    FakeServices fake;
    RecordingAppHost recorder;
    std::string dir;
    std::unique_ptr<ServentManager> servents;
    std::unique_ptr<ChannelManager> channels;
};
