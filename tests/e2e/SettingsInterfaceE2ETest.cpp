// The settings interface for scripts with curl and jq, as the README shows
// it: one setting changed leaves every other as it was (the form's rule that
// an absent check box is off does not apply), a bad value is refused with its
// key and why, a new port moves the listeners, another site is refused.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

void writeTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ScriptSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"curl", "jq"})
            ASSERT_TRUE(programAvailable(program)) << program << " is missing: run scripts/install-deps.sh test";
        ASSERT_TRUE(node.start()) << node.log();
    }

    std::string url(const std::string& path, uint16_t port = 0) const
    {
        return "http://127.0.0.1:" + std::to_string(port ? port : node.port) + path;
    }
    std::string file(const std::string& name) const { return node.dir + "/" + name; }

    // Runs a program; its standard output (and error) as text.
    std::string run(const std::vector<std::string>& args, const std::string& name)
    {
        const std::string out = file(name);
        lastStatus = runProgram(args, out, 30s);
        return readFile(out);
    }
    // The settings document with jq's filter applied (-S sorts keys, -c on one line).
    std::string settings(const std::string& filter, const std::string& name, uint16_t port = 0)
    {
        run({"curl", "-s", "-o", file(name + ".json"), url("/admin?cmd=settings", port)}, name + ".curl");
        return run({"jq", "-S", "-c", filter, file(name + ".json")}, name + ".jq");
    }

    NodeProcess node{"[Server]\r\nmaxBitrate = 128\r\n[Privacy]\r\npassword = sc-s3cret\r\n"};
    int lastStatus = 0;
};

TEST_F(ScriptSettings, OneSettingChangesAndEveryOtherStaysAsItWas)
{
    // Every setting, valid JSON, the password left out.
    EXPECT_EQ(settings(".Server.serverPort == " + std::to_string(node.port) + " and (.Privacy | has(\"password\") | not)",
                       "first"),
              "true\n");
    EXPECT_EQ(readFile(file("first.json")).find("sc-s3cret"), std::string::npos);
    const std::string before = settings("del(.Server.maxBitrate)", "before");

    const std::string answer =
        run({"curl", "-s", "-w", " %{http_code}", "-d", "maxBitrate=256", url("/admin/settings")}, "post");
    EXPECT_EQ(answer, R"({"changed":["maxBitrate"],"saved":true} 200)");
    EXPECT_EQ(settings(".Server.maxBitrate", "after-value"), "256\n");
    EXPECT_EQ(settings("del(.Server.maxBitrate)", "after"), before) << "only maxBitrate changed";
    EXPECT_NE(readFile(node.settingsFile()).find("maxBitrate = 256\r\n"), std::string::npos) << "and it is saved";
    EXPECT_NE(readFile(node.settingsFile()).find("allowHTML = Yes\r\n"), std::string::npos);

    // JSON, with the setting in its section.
    const std::string json = run({"curl", "-s", "-w", " %{http_code}", "-H", "Content-Type: application/json", "-d",
                                  R"({"Client": {"refreshHTML": 9}, "Debug": {"useFlowControl": false}})", url("/admin/settings")},
                                 "post-json");
    EXPECT_EQ(json, R"({"changed":["refreshHTML","useFlowControl"],"saved":true} 200)");

    // A bad value: nothing changes, and the answer names the key and why.
    const std::string bad = run({"curl", "-s", "-w", " %{http_code}", "-H", "Content-Type: application/json", "-d",
                                 R"({"maxBitrate": 512, "serverPort": 70000})", url("/admin/settings")},
                                "post-bad");
    EXPECT_EQ(bad.substr(bad.size() - 4), " 400") << bad;
    const std::string body = bad.substr(0, bad.size() - 4);
    writeTextFile(file("bad.json"), body);
    EXPECT_EQ(run({"jq", "-r", ".key + \" / \" + .reason", file("bad.json")}, "bad.jq"),
              "serverPort / out of range (a number from 1 to 65534)\n");
    EXPECT_EQ(settings(".Server.maxBitrate", "unchanged"), "256\n");

    // Another site's page in this machine's browser is refused.
    const std::string cross = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                   "Origin: http://evil.example", "-d", "maxBitrate=1", url("/admin/settings")},
                                  "post-cross");
    EXPECT_EQ(cross, "403");
    EXPECT_EQ(settings(".Server.maxBitrate", "still"), "256\n");

    // A new port moves both listeners.
    const uint16_t moved = freeLoopbackPortPair();
    ASSERT_NE(moved, 0);
    const std::string port = run({"curl", "-s", "-d", "serverPort=" + std::to_string(moved), url("/admin/settings")},
                                 "post-port");
    EXPECT_EQ(port, R"({"changed":["serverPort"],"saved":true})");
    EXPECT_TRUE(waitUntil([&] { return settings(".Server.serverPort", "moved", moved) == std::to_string(moved) + "\n"; },
                          15s))
        << node.log();
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
