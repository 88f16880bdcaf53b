#include "platform/LinuxServices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/StatCounters.h"
#include "core/ThreadRecord.h"
#include "net/TcpSocket.h"

namespace {

// Keeps what would have been handed to the opener instead of starting it.
class RecordingServices : public LinuxServices {
public:
    std::vector<std::string> opened;

protected:
    void launchOpener(const char* target) override { opened.emplace_back(target); }
};

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(LinuxServicesConstruction, StartsFresh)
{
    // Counters belong to each services object: another one's traffic is not carried over.
    LinuxServices earlier;
    earlier.stats().add(StatCounters::bytesIn, 5);
    uint32_t before = uint32_t(std::time(nullptr));
    LinuxServices services;

    EXPECT_EQ(services.stats().total(StatCounters::bytesIn), 0u);
    EXPECT_EQ(earlier.stats().total(StatCounters::bytesIn), 5u);
    EXPECT_FALSE(services.hasWindow());
    EXPECT_GE(services.getTime(), before);
    EXPECT_LE(services.getTime(), uint32_t(std::time(nullptr)));
    // The generator's seed: ServicesBuiltInTheSameSecondDrawDifferentNumbers.
}

TEST(LinuxServicesSockets, CreatesAnUnconnectedTcpSocket)
{
    LinuxServices services;
    EXPECT_EQ(services.createSocket(), nullptr) << "no factory installed yet";
    services.setSocketFactory(&directTcpSockets());
    std::unique_ptr<Socket> socket = services.createSocket();
    ASSERT_NE(socket, nullptr);
    EXPECT_NE(dynamic_cast<TcpSocket*>(socket.get()), nullptr);
    EXPECT_EQ(socket->counted, &services);
    EXPECT_FALSE(socket->active());
    EXPECT_EQ(socket->timeout, 10000);
}

struct ThreadProbe {
    std::promise<bool> sawActive;
};

TEST(LinuxServicesThreads, RecordIsActiveBeforeTheThreadRuns)
{
    LinuxServices services;
    ThreadProbe probe;
    std::future<bool> seen = probe.sawActive.get_future();
    ThreadRecord record;
    record.data = &probe;
    record.func = [](ThreadRecord* r) {
        static_cast<ThreadProbe*>(r->data)->sawActive.set_value(r->active.load());
        return 0;
    };

    ASSERT_TRUE(services.startThread(&record));
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

TEST(LinuxServicesThreads, RecordWithoutFunctionIsRefused)
{
    LinuxServices services;
    ThreadRecord record;
    EXPECT_FALSE(services.startThread(&record));
    EXPECT_FALSE(services.startThread(nullptr));
}

TEST(LinuxServicesShell, OpenLinkTakesOnlyWebAndMailAddresses)
{
    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"http://example.org/", true},
        {"HTTP://EXAMPLE.ORG/", true},
        {"mailto:someone@example.org", true},
        {"MailTo:someone@example.org", true},
        {"https://example.org/", false},  // "https:/" is not one of the two prefixes
        {"ftp://example.org/file", false},
        {"file:///etc/passwd", false},
        {"/home/user/list.pls", false},
        {"http:/", false},
        {"", false},
    };
    RecordingServices services;
    services.setWindowAttached(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        services.opened.clear();
        services.openLink(c.url);
        if (c.opened) {
            ASSERT_EQ(services.opened.size(), 1u);
            EXPECT_EQ(services.opened[0], c.url);
        } else {
            EXPECT_TRUE(services.opened.empty());
        }
    }
    services.openLink(nullptr);
    EXPECT_TRUE(services.opened.empty());
}

TEST(LinuxServicesShell, OpenLinkDoesNothingWithoutAWindow)
{
    RecordingServices services;
    services.openLink("http://example.org/");
    EXPECT_TRUE(services.opened.empty());
}

TEST(LinuxServicesShell, LocalPageAddressIsCutAt511Characters)
{
    RecordingServices services;
    services.openLocalPage("admin?page=index", 7144);
    services.openLocalPage(std::string(600, 'a').c_str(), 7144);
    services.openFile("/tmp/play list.m3u");
    ASSERT_EQ(services.opened.size(), 3u);
    EXPECT_EQ(services.opened[0], "http://localhost:7144/admin?page=index");
    EXPECT_EQ(services.opened[1].size(), 511u);
    EXPECT_EQ(services.opened[1].rfind("http://localhost:7144/aaa", 0), 0u);
    EXPECT_EQ(services.opened[2], "/tmp/play list.m3u");
}

// Points the opener at a script that writes its argument count, arguments and
// standard input to a file in a fresh directory.
class OpenerRecorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmoray-opener-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        script = dir + "/opener.sh";
        output = dir + "/argv";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; readlink /proc/$$/fd/0; } > '"
            << output << ".tmp'\n"
            << "mv '" << output << ".tmp' '" << output << "'\n";
        out.close();
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    }

    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The opener runs detached, so its output is awaited; a bound keeps a failure from hanging.
    std::string awaitOutput()
    {
        for (int i = 0; i < 200 && !fileExists(output); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir, script, output;
};

TEST_F(OpenerRecorder, TargetReachesTheOpenerAsOneArgumentWithoutAShell)
{
    LinuxServices services;
    services.setOpenerProgram(script.c_str());
    services.setWindowAttached(true);
    const std::string marker = dir + "/pwned";
    const std::string url = "http://x/a b; touch " + marker + " $(touch " + marker + ")";

    services.openLink(url.c_str());
    std::string recorded = awaitOutput();

    EXPECT_EQ(recorded, "1\n" + url + "\n/dev/null\n");
    EXPECT_FALSE(fileExists(marker));
    // The intermediate child was reaped and the opener belongs to init: nothing left for us to wait on.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(LinuxServicesExit, FrontEndHandlerIsAskedToClose)
{
    LinuxServices services;
    int calls = 0;
    services.setExitHandler([&calls] { ++calls; });
    services.requestExit();
    EXPECT_EQ(calls, 1);
}

TEST(LinuxServicesExitDeathTest, WithoutAFrontEndTheProcessEndsWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LinuxServices services;
            services.setExitHandler([] { std::_Exit(3); });
            services.setExitHandler(nullptr);
            services.requestExit();
            std::_Exit(1);  // not reached when requestExit ends the process
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Nodes started in the same second must not share their session IDs and packet IDs.
TEST(LinuxServicesRandom, ServicesBuiltInTheSameSecondDrawDifferentNumbers)
{
    LinuxServices first;
    LinuxServices second;
    bool differ = false;
    for (int i = 0; i < 4; ++i) differ |= first.nextRandom() != second.nextRandom();
    EXPECT_TRUE(differ);
}

// A slot's record keeps the thread that ran its body: the next start runs on
// that same thread, a start given while a body still runs waits for it, and
// the record lets its parked thread go when it is destroyed.
struct ParkProbe {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::thread::id> ran;
    int running = 0, overlapped = 0;
    std::atomic<bool> holdFirst{true};
};

TEST(LinuxServicesThreads, ARecordsNextStartRunsOnItsParkedThread)
{
    LinuxServices services;
    ParkProbe probe;
    {
        ThreadRecord record;
        record.data = &probe;
        record.func = [](ThreadRecord* r) {
            auto& p = *static_cast<ParkProbe*>(r->data);
            {
                std::lock_guard<std::mutex> guard(p.lock);
                if (p.running++) ++p.overlapped;
            }
            while (p.holdFirst.load()) std::this_thread::yield();
            std::lock_guard<std::mutex> guard(p.lock);
            --p.running;
            p.ran.push_back(std::this_thread::get_id());
            p.changed.notify_all();
            return 0;
        };
        auto ranCount = [&](size_t n) {
            std::unique_lock<std::mutex> guard(probe.lock);
            return probe.changed.wait_for(guard, std::chrono::seconds(10), [&] { return probe.ran.size() >= n; });
        };
        ASSERT_TRUE(services.startThread(&record));
        // Given while the first body is held: it runs after it, on the same thread.
        ASSERT_TRUE(services.startThread(&record));
        probe.holdFirst = false;
        ASSERT_TRUE(ranCount(2));
        ASSERT_TRUE(services.startThread(&record));
        ASSERT_TRUE(ranCount(3));
        std::lock_guard<std::mutex> guard(probe.lock);
        EXPECT_EQ(probe.overlapped, 0);
        EXPECT_EQ(probe.ran[0], probe.ran[1]);
        EXPECT_EQ(probe.ran[0], probe.ran[2]);
    }
    // The record is gone and its thread with it: nothing runs any more.
    std::lock_guard<std::mutex> guard(probe.lock);
    EXPECT_EQ(probe.running, 0);
}
