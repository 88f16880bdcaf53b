// The channel's reader operations: runReader hands the channel to the format
// reader its source calls for, and paceRead holds a paced source to its bitrate.

#include "channel/Channel.h"
#include "channel/ChannelFeed.h"
#include "channel/ChannelManager.h"
#include "channel/HitListTable.h"
#include "channel/ReaderDispatch.h"
#include "core/Exceptions.h"
#include "core/SystemServices.h"
#include "settings/ServentManager.h"

namespace {

// The channel as its readers see it.
class ChannelSlotFeed : public ChannelFeed {
public:
    // The channel needs an owner by now, since it is dereferenced here; the feed owns neither
    // object and must not outlive them.
    explicit ChannelSlotFeed(Channel& channel) : c(channel), manager(*channel.owner) {}

    // The pointer is not checked here; runReader throws before it builds a feed on a channel
    // without input.
    Stream& input() override { return *c.input; }
    ChanPacketRing& packets() override { return c.packets; }
    HeaderBlock& headerPacket() override { return c.headerPacket; }
    HeaderBlock& infoPacket() override { return c.infoPacket; }
    ChannelInfo& info() override { return c.info; }
    int32_t index() const override { return c.index.load(std::memory_order_relaxed); }

    int32_t syncNumber() const override { return c.syncNumber; }
    void setSyncNumber(int32_t number) override { c.syncNumber = number; }
    int32_t icyMetaInterval() const override { return c.icyMetaInterval; }
    bool paceReads() const override { return c.paceReads; }
    int32_t listeners() const override { return c.listeners.load(std::memory_order_relaxed); }
    bool isActive() const override { return c.thread.active.load(std::memory_order_relaxed); }
    // Reading and clearing are one atomic step, so a bump is taken once and one arriving in
    // between is not wiped unseen.
    bool takeBump() override { return c.bumped.exchange(false, std::memory_order_relaxed); }
    bool checkIdle() override { return c.checkIdle(); }
    void refreshInfo() override { c.refreshInfo(); }
    void updateHitList(const XmlNode& channelElement) override
    {
        // The element updates the description kept in the hit list under the channel's id; the
        // channel's own info stays as it is.
        manager.hitLists().withHitList(c.info.id, [&](HitList& list) { list.info.readFromElement(channelElement); });
    }

    void sleep(int32_t ms) override { manager.sys.sleep(ms); }
    AppHost& host() override { return manager.host; }

    int32_t bumpSkips() const override { return manager.bumpskips.load(std::memory_order_relaxed); }
    int32_t forceReadDelay() const override { return manager.forceReadDelay.load(std::memory_order_relaxed); }

private:
    Channel& c;
    ChannelManager& manager;
};

}  // namespace

// Returns when the format reader does. The input has to be set beforehand, as the relay and source
// threads do with setInput, and errors pass through to the caller, which ends its attempt.
void Channel::runReader()
{
    ChannelManager& manager = *owner;
    // A channel that starts reading is worth telling the network about at once.
    if (manager.settings.relayBroadcast.load(std::memory_order_relaxed) != 0)
        manager.announceChannels(nullptr, manager.minBroadcastTTL, manager.maxBroadcastTTL);
    if (!input) throw StreamException("No input");
    ChannelSlotFeed feed(*this);
    runFormatReader(feed);
}

void Channel::paceRead(int32_t bytes)
{
    ChannelSlotFeed feed(*this);
    // A count below zero becomes 0; cast directly, -1 would turn into 4294967295 bytes.
    feed.paceRead(bytes > 0 ? uint32_t(bytes) : 0);
}
