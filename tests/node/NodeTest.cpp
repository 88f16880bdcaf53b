// Stopping a node waits for every thread it started, also for one that has
// not yet reached its first step when the node is told to stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ThreadRecord.h"
#include "node/Node.h"
#include "stream/StreamLoop.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"

namespace {

// Threads that begin their body late, as a loaded machine schedules them. One
// that would begin only after the node is gone counts itself instead of
// running on freed memory.
class LateThreads : public FakeServices {
public:
    bool startThread(ThreadRecord* record) override
    {
        record->active = true;
        record->started.fetch_add(1, std::memory_order_acq_rel);
        pending.fetch_add(1);
        std::thread([this, record] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (nodeGone.load())
                late.fetch_add(1);
            else
                runThreadBody(record);
            pending.fetch_sub(1);
        }).detach();
        return true;
    }

    std::atomic<bool> nodeGone{false};
    std::atomic<int> pending{0};
    std::atomic<int> late{0};
};

TEST(NodeStop, WaitsForThreadsStartedRightBeforeIt)
{
    LateThreads services;
    RecordingAppHost recorder;
    {
        Node node(services, recorder);
        ASSERT_TRUE(node.start());
        // The server, connect and idle threads and the stream loop's, none begun yet.
        EXPECT_EQ(services.pending.load(), 3 + node.streamLoop().threadCount());
        EXPECT_GT(node.streamLoop().threadCount(), 0);
        EXPECT_TRUE(node.stop());
    }
    services.nodeGone = true;
    ASSERT_TRUE(waitUntil([&] { return services.pending.load() == 0; }));
    EXPECT_EQ(services.late.load(), 0) << "a maintenance thread began after its node was destroyed";
}

// Every node bootstrapping from a root connects to it, many at once when a
// network starts: a root's table is sized for them, whatever maxServents says.
TEST(NodeStart, ARootHasSlotsForTheNodesThatBootstrapFromIt)
{
    struct Case {
        bool root;
        int32_t maxServents, slots;
    } cases[] = {{false, 32, 32}, {true, 32, Node::rootServents}, {true, 1000, 1000}, {false, 1000, 1000}};
    for (const Case& c : cases) {
        NoThreadServices services;
        RecordingAppHost recorder;
        Node node(services, recorder);
        node.settings.isRoot = c.root;
        node.settings.maxServents = c.maxServents;
        ASSERT_TRUE(node.start());
        EXPECT_EQ(node.servents.size(), c.slots) << c.root << " " << c.maxServents;
        for (ThreadRecord* record : services.started) record->active = false;
    }
}

}  // namespace
