#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/Log.h"
#include "desktop/InstanceControl.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"

namespace {

struct RuntimeDir {
    RuntimeDir()
    {
        char pattern[] = "/tmp/velmoray-runtime-XXXXXX";
        path = ::mkdtemp(pattern);
        ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeDir() { std::system(("rm -rf " + path).c_str()); }
    std::string path;
};

TEST(InstanceControl, TheDirectoryIsThisUsersAlone)
{
    RuntimeDir runtime;
    std::string error;
    const std::string dir = instanceDirectory(&error);
    ASSERT_EQ(dir, runtime.path + "/velmoray") << error;
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::chmod(dir.c_str(), 0755);
    EXPECT_TRUE(instanceDirectory(&error).empty());
    EXPECT_NE(error.find("not a directory of this user alone"), std::string::npos);
}

TEST(InstanceControl, OneCopyHoldsTheLockAndACrashedCopyLeavesItFree)
{
    RuntimeDir runtime;
    const std::string dir = instanceDirectory();
    auto first = std::make_unique<InstanceLock>();
    ASSERT_TRUE(first->acquire(dir));
    InstanceLock second;
    EXPECT_FALSE(second.acquire(dir));

    // A copy killed while holding it: the kernel releases the lock, the file stays.
    first.reset();
    const pid_t child = ::fork();
    if (child == 0) {
        InstanceLock held;
        if (!held.acquire(dir)) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(::access((dir + "/lock").c_str(), F_OK), 0);
    EXPECT_TRUE(second.acquire(dir));
}

TEST(InstanceControl, AnswersOneLineRequestsAndRefusesOverlongOnes)
{
    RuntimeDir runtime;
    FakeServices services;
    const std::string dir = instanceDirectory();
    std::vector<std::string> seen;
    std::mutex seenLock;
    ControlServer server;
    ASSERT_TRUE(server.start(services, dir, [&](const std::string& request) {
        std::lock_guard<std::mutex> guard(seenLock);
        seen.push_back(request);
        return request == "PORT" ? std::string("PORT 7144") : std::string("OK");
    }));
    struct stat info {};
    ASSERT_EQ(::stat(controlSocketPath(dir).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(sendControlRequest(dir, "PORT"), "PORT 7144");
    EXPECT_EQ(sendControlRequest(dir, "PLAY 0123?ip=1.2.3.4"), "OK");
    EXPECT_EQ(sendControlRequest(dir, std::string(ControlServer::maxRequest + 1, 'x')), "ERROR");
    server.stop();
    EXPECT_EQ(sendControlRequest(dir, "PORT", 500), "");
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_EQ(seen, (std::vector<std::string>{"PORT", "PLAY 0123?ip=1.2.3.4"}));
}

TEST(InstanceControl, ARequestFromAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    RuntimeDir runtime;
    FakeServices services;
    RecordingAppHost log;
    logSwitches().mask = 0xFFFF;
    // A directory the other user may reach, to show the socket's own check.
    const std::string dir = runtime.path + "/open";
    ::mkdir(dir.c_str(), 0777);
    ::chmod(runtime.path.c_str(), 0755);
    ::chmod(dir.c_str(), 0777);
    bool asked = false;
    ControlServer server;
    ASSERT_TRUE(server.start(services, dir, [&](const std::string&) {
        asked = true;
        return std::string("PORT 7144");
    }));
    ::chmod(controlSocketPath(dir).c_str(), 0666);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(sendControlRequest(dir, "PORT").empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    server.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(asked);
    bool logged = false;
    for (auto& [type, line] : log.lines()) logged |= line.find("Control request from user 65534 refused") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
