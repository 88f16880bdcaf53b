/*
 * Gives code that reads a stream one view of a channel slot, along with the clock, sleep, settings
 * and hit lists behind the channel's context. It holds references, not copies, so writes land in
 * the slot itself, and channel and context must outlive it. The context must be set before
 * construction, which dereferences it.
 */
#include "channel/ChannelSlotFeed.h"

#include "channel/Channel.h"
#include "channel/ChannelContext.h"
#include "settings/ChannelSettings.h"
#include "channel/HitListTable.h"
#include "core/SystemServices.h"

ChannelSlotFeed::ChannelSlotFeed(Channel& channel, Stream* readThrough)
    : c(channel), manager(*channel.context), through(readThrough)
{
}

// Without a stream to read through, the channel's own input is dereferenced, so it must be set by
// then.
Stream& ChannelSlotFeed::input() { return through ? *through : *c.input; }
ChanPacketRing& ChannelSlotFeed::packets() { return c.packets; }
HeaderBlock& ChannelSlotFeed::headerPacket() { return c.headerPacket; }
HeaderBlock& ChannelSlotFeed::previousHeader() { return c.previousHeader; }
HeaderBlock& ChannelSlotFeed::infoPacket() { return c.infoPacket; }
ChannelInfo ChannelSlotFeed::infoCopy() const { return c.infoCopy(); }
int32_t ChannelSlotFeed::index() const { return c.index.load(std::memory_order_relaxed); }

int32_t ChannelSlotFeed::syncNumber() const { return c.syncNumber; }
void ChannelSlotFeed::setSyncNumber(int32_t number) { c.syncNumber = number; }
int32_t ChannelSlotFeed::icyMetaInterval() const { return c.icyMetaInterval; }
bool ChannelSlotFeed::paceReads() const { return c.paceReads; }
int32_t ChannelSlotFeed::listeners() const { return c.listeners.load(std::memory_order_relaxed); }
bool ChannelSlotFeed::isActive() const { return c.thread.active.load(std::memory_order_relaxed); }
// Reads and clears in one step, so a bump is reported once: true, then false until set again.
bool ChannelSlotFeed::takeBump() { return c.bumped.exchange(false, std::memory_order_relaxed); }
bool ChannelSlotFeed::checkIdle() { return c.checkIdle(); }
void ChannelSlotFeed::refreshInfo() { c.refreshInfo(); }

void ChannelSlotFeed::updateHitList(const XmlNode& channelElement)
{
    // Changes the description held in the hit list; the channel's own goes through
    // applyInfoChange.
    manager.hitLists().withHitList(c.infoId(), [&](HitList& list) { list.info.readFromElement(channelElement); });
}

void ChannelSlotFeed::sleep(int32_t ms) { manager.sys.sleep(ms); }
uint32_t ChannelSlotFeed::now() const { return manager.sys.getTime(); }
AppHost& ChannelSlotFeed::host() { return manager.host; }

// Loaded afresh, so a changed setting shows at the next call.
int32_t ChannelSlotFeed::bumpSkips() const { return manager.channelSettings.bumpskips.load(std::memory_order_relaxed); }
int32_t ChannelSlotFeed::forceReadDelay() const { return manager.channelSettings.forceReadDelay.load(std::memory_order_relaxed); }

void ChannelSlotFeed::applyInfoChange(InfoChange change) { c.updateInfo(change); }
