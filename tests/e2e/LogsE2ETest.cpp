// What the node's logs say about the clients it serves, with curl and ffmpeg
// for real: a browser's icon request and a player that leaves are no errors,
// an error line names the client and the path, and the access log records
// players and admin requests in the combined format, masking passwords, and
// starts a new file on SIGHUP once logrotate has moved the old one aside.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/ServentTestBed.h"

using namespace std::chrono_literals;

namespace {

const char* const password = "e2e-l0gs";

class Logs : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "curl"})
            ASSERT_TRUE(programAvailable(program)) << program << " is missing: run scripts/install-deps.sh test";
        ASSERT_TRUE(node.start()) << node.log();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(node.port) + path; }
    std::string file(const std::string& name) const { return node.dir + "/" + name; }

    // curl's status code for the address, and its output kept in name.
    std::string curl(const std::string& path, const std::string& name, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"curl", "-s", "-o", file(name), "-w", "%{http_code}", "-A", "E2E-Agent/1.0"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(url(path));
        const std::string out = file(name + ".status");
        runProgram(args, out, 30s);
        return readFile(out);
    }

    std::vector<std::string> accessLines(const std::string& name = "access.log")
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(file(name)));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    int accessMatching(const std::string& pattern, const std::string& name = "access.log")
    {
        const std::regex whole(pattern);
        int n = 0;
        for (const std::string& line : accessLines(name)) n += std::regex_match(line, whole);
        return n;
    }

    NodeProcess node{std::string("[Server]\r\naccessLog = access.log\r\n[Privacy]\r\npassword = ") + password + "\r\n"};
    ChildProcess encoder;
};

// The date, request and the rest of a combined-format line, after the client.
const std::string when = R"( - - \[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )";

TEST_F(Logs, ClientsAreLoggedQuietlyWhereTheyShouldAndTheAccessLogRecordsThem)
{
    // A browser's icon: not found, and no error line for it.
    EXPECT_EQ(curl("/favicon.ico", "icon"), "404");
    // An unknown path (no mount either) still is an error, which names who asked for what.
    EXPECT_EQ(curl("/nothing/here/?pass=x", "unknown"), "400");
    EXPECT_TRUE(waitUntil([&] {
        return node.countLoggedMatching(
                   R"(\[EROR\] Incoming HTTP error: HTTP/1\.0 400 Bad Request \(client 127\.0\.0\.1:\d+, GET /nothing/here/\))") ==
               1;
    })) << node.log();
    EXPECT_EQ(node.countLoggedMatching(R"(\[EROR\].*favicon.*)"), 0) << node.log();

    // An admin page, with a referer and the password in the address.
    EXPECT_EQ(curl(std::string("/admin?page=index&pass=") + password, "index", {"-e", "http://example.org/from"}),
              "200");

    // A player that listens for two seconds and goes.
    ASSERT_TRUE(encoder.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=60", "-c:a", "libmp3lame", "-b:a", "128k",
                               "-f", "mp3", "-content_type", "audio/mpeg", "-ice_name", "Logged",
                               std::string("icecast://source:") + password + "@127.0.0.1:" + std::to_string(node.port) +
                                   "/logged.mp3"},
                              file("ffmpeg.log")));
    ASSERT_TRUE(waitUntil([&] { return node.log().find("Channel started: Logged") != std::string::npos; }, 20s))
        << node.log();
    EXPECT_EQ(curl("/logged.mp3", "played", {"-m", "2"}), "200");
    EXPECT_GT(std::filesystem::file_size(file("played")), 16000u);

    // The player's line comes once its stream ends, which the node sees at
    // its next write; it is no error.
    const std::string player =
        R"(127\.0\.0\.1)" + when + R"("GET /logged\.mp3 HTTP/1\.1" 200 \d+ "-" "E2E-Agent/1\.0" [0-9]\.\d{3})";
    EXPECT_TRUE(waitUntil([&] { return accessMatching(player) == 1; }, 10s)) << readFile(file("access.log"));
    EXPECT_EQ(node.log().find("[EROR] Stream"), std::string::npos) << node.log();
    EXPECT_EQ(node.log().find("[EROR] Incoming"), node.log().rfind("[EROR] Incoming")) << "one error line only: "
                                                                                         << node.log();

    EXPECT_EQ(accessMatching(R"(127\.0\.0\.1)" + when + R"("GET /favicon\.ico HTTP/1\.1" 404 \d+ "-" "E2E-Agent/1\.0" \d+\.\d{3})"),
              1);
    EXPECT_EQ(accessMatching(R"(127\.0\.0\.1)" + when +
                             R"("GET /nothing/here/\?pass=\*\*\* HTTP/1\.1" 400 \d+ "-" "E2E-Agent/1\.0" \d+\.\d{3})"),
              1);
    EXPECT_EQ(accessMatching(R"(127\.0\.0\.1)" + when +
                             R"("GET /admin\?page=index&pass=\*\*\* HTTP/1\.1" 200 \d+ "http://example\.org/from" "E2E-Agent/1\.0" \d+\.\d{3})"),
              1)
        << readFile(file("access.log"));
    EXPECT_EQ(readFile(file("access.log")).find(password), std::string::npos) << "a password reached the access log";
    EXPECT_EQ(node.log().find(password), std::string::npos) << "a password reached the log";

    // logrotate moves the file aside and sends SIGHUP: the next line starts a new file.
    std::filesystem::rename(file("access.log"), file("access.log.1"));
    ASSERT_EQ(::kill(node.pidOf(), SIGHUP), 0);
    ASSERT_TRUE(waitUntil([&] { return node.log().find("Settings read again") != std::string::npos; })) << node.log();
    EXPECT_EQ(curl("/admin?cmd=viewxml", "xml"), "200");
    EXPECT_TRUE(waitUntil([&] {
        return accessMatching(R"(127\.0\.0\.1)" + when + R"("GET /admin\?cmd=viewxml HTTP/1\.1" 200 \d+ "-" "E2E-Agent/1\.0" \d+\.\d{3})") == 1;
    })) << readFile(file("access.log"));
    EXPECT_EQ(accessLines().size(), 1u);
    EXPECT_EQ(accessMatching(".*viewxml.*", "access.log.1"), 0);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
