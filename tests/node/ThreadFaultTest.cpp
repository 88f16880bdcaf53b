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

TEST(ThreadFault, AThrowingSlotThreadEndsAloneAndFreesItsSlot)
{
    LinuxServices platform;
    RecordingAppHost recorder;
    setLogServices(&platform);
    {
        Node node(platform, recorder);
        logSwitches().mask = LogSwitches::errorsBit;  // after the node, whose settings start with logging off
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

}  // namespace
