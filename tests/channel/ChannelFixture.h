#pragma once
// Shared set-up for the channel and channel-manager tests: a fake clock whose
// threads are recorded instead of started (a test runs a thread body itself,
// on its own thread, so every turn is deterministic), a network that records
// what would go out, both managers installed and every log kind switched on.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelNetwork.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/ThreadRecord.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "support/FakeServices.h"

class ManualThreads : public FakeServices {
public:
    bool startThread(ThreadRecord* record) override
    {
        if (refuse) return false;
        record->active = true;
        started.push_back(record);
        return true;
    }

    // Runs the body of the thread started last, here and now.
    int runLastStarted()
    {
        ThreadRecord* record = started.back();
        started.pop_back();
        return record->func(record);
    }

    // No socket to be had (refuseSockets), else one from socketFactory when
    // the test set one, else a counted TCP socket.
    std::unique_ptr<Socket> createSocket() override
    {
        if (refuseSockets) return nullptr;
        return socketFactory ? socketFactory() : FakeServices::createSocket();
    }

    // Moves the clock as FakeServices does, then lets the test look at (and
    // stop) the thread body it runs: onSleep sees the milliseconds slept.
    void sleep(int32_t ms) override
    {
        FakeServices::sleep(ms);
        if (onSleep) onSleep(ms);
    }
    // A wait is a sleep here, so the test sees it too; the lock is let go
    // meanwhile, as a wait does, since the test may ring what is waited on.
    void waitForSignal(std::condition_variable&, std::unique_lock<std::mutex>& lock, int32_t ms) override
    {
        lock.unlock();
        sleep(ms);
        lock.lock();
    }

    std::vector<ThreadRecord*> started;
    bool refuse = false;
    std::atomic<bool> refuseSockets{false};
    std::function<std::unique_ptr<Socket>()> socketFactory;
    std::function<void(int32_t)> onSleep;
};

class RecordingNetwork : public ChannelNetwork {
public:
    struct Query {
        uint32_t time;
        ChannelInfo info;
    };
    struct Hit {
        int32_t channelIndex;
        HitAnnouncement hit;
        Servent* to;
    };

    int32_t sendChannelQuery(const ChannelInfo& info) override
    {
        size_t count;
        {
            std::lock_guard<std::mutex> guard(lock);
            queries.push_back({clock ? clock->getTime() : 0, info});
            count = queries.size();
        }
        if (onQuery) onQuery(count);
        return reach;
    }

    int32_t sendChannelHit(Channel& channel, const HitAnnouncement& hit, Servent* to) override
    {
        std::lock_guard<std::mutex> guard(lock);
        hits.push_back({channel.index, hit, to});
        return reach;
    }

    struct Push {
        uint32_t time;
        ChannelHit hit;
        HostAddr from;
    };
    int32_t sendPush(const ChannelHit& hit, const HostAddr& from) override
    {
        size_t count;
        {
            std::lock_guard<std::mutex> guard(lock);
            pushes.push_back({clock ? clock->getTime() : 0, hit, from});
            count = pushes.size();
        }
        if (onPush) onPush(count);
        return reach;
    }
    std::vector<Push> pushes;
    std::function<void(size_t)> onPush;  // told the number of pushes so far, after each one

    bool relaysFromHere(const UniqueId&, uint32_t ip) override
    {
        std::lock_guard<std::mutex> guard(lock);
        for (uint32_t d : downstream)
            if (d == ip) return true;
        return false;
    }
    std::vector<uint32_t> downstream;  // addresses of nodes relaying from this one

    std::mutex lock;
    std::vector<Query> queries;
    std::vector<Hit> hits;
    int32_t reach = 0;
    SystemServices* clock = nullptr;  // stamps the queries
    std::function<void(size_t)> onQuery;  // told the number of queries so far, after each one
};

class ChannelFixture : public ::testing::Test {
protected:
    ChannelFixture() : servents(fake), state(fake, servents)
    {
        // The channel threads and the test's own log through these settings' switches.
        setProcessLogGate(&servents.logGate);
        logSwitches().mask = LogSwitches::debugBit | LogSwitches::errorsBit | LogSwitches::networkBit |
                             LogSwitches::channelBit;
        cm = std::make_unique<ChannelManager>(fake, servents, state, recorder);
        net.clock = &fake;
        cm->setNetwork(&net);
    }

    ~ChannelFixture() override
    {
        // Threads recorded but never run still hold their slots.
        for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) cm->channel(i).reset();
        cm.reset();
        logSwitches().mask = 0;
        setProcessLogGate(nullptr);
    }

    // A description with that name and a fresh identifier.
    ChannelInfo describe(const char* name)
    {
        ChannelInfo info;
        info.name.set(name, StringKind::Plain);
        info.id.generate(fake);
        return info;
    }

    // A new channel so described, in the given status.
    Channel& addChannel(const char* name, ChannelStatus status = ChannelStatus::WAIT)
    {
        Channel* ch = cm->newChannel(describe(name));
        EXPECT_NE(ch, nullptr);
        ch->setStatus(status);
        return *ch;
    }

    // A hit list for the description holding one host.
    void addHit(const ChannelInfo& info, uint32_t ip = 0x0A000001u)
    {
        ChannelHit hit;
        hit.init();
        hit.host = HostAddr(ip, 7144);
        ASSERT_TRUE(cm->hitLists().storeHit(info, hit));
    }

    bool logged(const std::string& text) { return recorder.has(text); }
    int countLogged(const std::string& prefix) { return recorder.countStartingWith(prefix); }

    ManualThreads fake;
    RecordingAppHost recorder;
    NodeSettings servents;
    NodeState state;
    RecordingNetwork net;
    std::unique_ptr<ChannelManager> cm;
};
