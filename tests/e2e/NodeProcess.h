#pragma once
// The real velmoray executable, started on a pair of free loopback ports with
// a settings file of the test's own in a temporary directory. Its log
// (standard error) goes to a file there.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/TestFiles.h"

class NodeProcess {
public:
    // Settings lines added after the ones that place the node on its ports and
    // switch logging on and outgoing connections off.
    explicit NodeProcess(std::string extraSettings = "");
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Starts the node and waits until both ports accept connections.
    bool start();
    // Sends the signal and waits for the exit; the wait status, or -1 when the
    // process did not end in time.
    int stop(int signal);

    std::string log() const;
    bool logged(const std::string& line) const;  // a whole line of the log
    int countLogged(const std::string& line) const;
    // Lines of the log that match the regular expression whole.
    int countLoggedMatching(const std::string& pattern) const;
    std::string settingsFile() const;
    pid_t pidOf() const { return pid; }

    uint16_t port = 0;  // the first listener; the second is port + 1
    std::string dir;

private:
    bool launch();
    bool portsUp(std::chrono::milliseconds limit) const;

    std::string extra;
    pid_t pid = -1;
};

// A node's address as its peers and pages show it.
std::string hostOf(const NodeProcess& node);
// The identifier a node with this broadcast ID derives for an encoder's channel
// on this machine.
std::string channelIdFor(const char* broadcastId, const std::string& name, const std::string& mount, int bitrate = 0);

// Runs the executable with these arguments and returns its standard output;
// status receives the wait status.
std::string runVelmoray(const std::vector<std::string>& args, int* status);

// One connection to the node: sends request, returns everything answered until
// the node closes; closed tells whether it did within the limit.
std::string askNode(uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(15), bool* closed = nullptr);
