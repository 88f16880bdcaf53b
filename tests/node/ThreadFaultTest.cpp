// A thread body that throws what no connection code expects ends that thread
// alone: the process goes on, the fault is logged, and the slot is free again.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/Log.h"
#include "core/ThreadRecord.h"
#include "node/Node.h"
#include "platform/LinuxServices.h"
#include "servent/ServentTable.h"
#include "support/FakeServices.h"
#include "support/ServentTestBed.h"

namespace {

int throwingBody(ThreadRecord* record)
{
    ThreadGuard<Servent> guard(record);
    guard.owner.setStatus(Servent::statusConnected);
    throw std::runtime_error("boom");
}

int quietlyThrowingBody(ThreadRecord* record)
{
    ThreadGuard<Servent> guard(record);
    guard.owner.setStatus(Servent::statusConnected);
    throw std::runtime_error("unheard");
}

bool shown(RecordingAppHost& recorder, const std::string& text) { return recorder.has(text); }

TEST(ThreadFault, AThrowingSlotThreadEndsAloneAndFreesItsSlot)
{
    LinuxServices platform;
    RecordingAppHost recorder;
    setLogServices(&platform);
    {
        Node node(platform, recorder);
        node.settings.setLogMask(LogSwitches::errorsBit);  // the slot's thread logs through its node's switches
        Servent* slot = node.servents.claimSlot();
        ASSERT_NE(slot, nullptr);
        slot->type = Servent::typeIn;
        slot->thread.data = slot;
        slot->thread.func = throwingBody;
        ASSERT_TRUE(platform.startThread(&slot->thread));

        EXPECT_TRUE(waitUntil([&] { return slot->type == Servent::typeNone; }));
        EXPECT_EQ(slot->status, Servent::statusNone);
        // The slot is freed while the exception unwinds, before it is logged.
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& line : recorder.lines())
                if (line.second == "Thread ended by an error: boom") return true;
            return false;
        }));
        // The slot takes the next connection as if nothing happened.
        EXPECT_EQ(node.servents.claimSlot(), slot);
        slot->reset(true);
    }
    logSwitches().mask = 0;
    setLogServices(nullptr);
}

// Each node's threads log through that node's switches: building a second
// node, or switching its logging off, leaves the first one's as they were.
TEST(NodeLogSwitches, TwoNodesInOneProcessKeepTheirOwn)
{
    LinuxServices platform;
    RecordingAppHost recorder;
    setLogServices(&platform);
    {
        Node loud(platform, recorder);
        loud.settings.setLogMask(LogSwitches::errorsBit);
        Node quiet(platform, recorder);
        EXPECT_EQ(loud.settings.logMask(), LogSwitches::errorsBit) << "the second node left the first one's switches";
        EXPECT_EQ(quiet.settings.logMask(), 0u);
        quiet.settings.setLogMask(0);

        struct Run {
            Node& node;
            ThreadFunc body;
            Servent* slot = nullptr;
        } runs[] = {{quiet, quietlyThrowingBody}, {loud, throwingBody}};
        for (Run& r : runs) {
            r.slot = r.node.servents.claimSlot();
            ASSERT_NE(r.slot, nullptr);
            r.slot->type = Servent::typeIn;
            r.slot->thread.data = r.slot;
            r.slot->thread.func = r.body;
            ASSERT_TRUE(platform.startThread(&r.slot->thread));
            EXPECT_TRUE(waitUntil([&] { return r.slot->type == Servent::typeNone && r.slot->thread.allLeft(); }));
        }
        EXPECT_TRUE(waitUntil([&] { return shown(recorder, "Thread ended by an error: boom"); }));
        EXPECT_FALSE(shown(recorder, "Thread ended by an error: unheard")) << "the quiet node logs nothing";
        for (Run& r : runs) r.slot->reset(true);
    }
    setLogServices(nullptr);
}

}  // namespace
