#pragma once
// What a stream format reader needs of the channel it feeds: the input, the
// packet ring and side blocks it fills, the description it updates, and the
// flags and settings it follows. The channel implements it; tests use a fake.
//
// Other threads change the description too (title updates, hits, the broadcast
// message), so a reader never holds a reference into it: it reads a copy and
// changes it through updateInfo.

#include <cstdint>
#include <type_traits>
#include <utility>

class AppHost;
class ChanPacketRing;
class ChannelInfo;
class Stream;
class XmlNode;
struct HeaderBlock;

class ChannelFeed {
public:
    virtual ~ChannelFeed() = default;

    virtual Stream& input() = 0;
    virtual ChanPacketRing& packets() = 0;
    virtual HeaderBlock& headerPacket() = 0;
    virtual HeaderBlock& previousHeader() = 0;
    // A new stream header replaces the current one, which becomes the
    // previous one; called by the reader thread, which owns headerPacket.
    void keepPreviousHeader();
    virtual HeaderBlock& infoPacket() = 0;
    // A copy of the description taken under the channel's lock.
    virtual ChannelInfo infoCopy() const = 0;
    // Runs change(ChannelInfo&) on the description under the channel's lock; the
    // change must not log, block or take another lock.
    template <typename Change>
    void updateInfo(Change&& change)
    {
        using Fn = std::remove_reference_t<Change>;
        applyInfoChange(InfoChange{&change, [](void* fn, ChannelInfo& info) { (*static_cast<Fn*>(fn))(info); }});
    }
    virtual int32_t index() const = 0;  // slot number for "Ch.%d" log lines

    // The running SYNC number of the packets stored, or for a relay the last one received.
    virtual int32_t syncNumber() const = 0;
    virtual void setSyncNumber(int32_t number) = 0;
    virtual int32_t icyMetaInterval() const = 0;  // 0: the source sends no ICY metadata
    virtual bool paceReads() const = 0;
    virtual int32_t listeners() const = 0;
    virtual bool isActive() const = 0;  // the channel thread's running flag
    // Clears a pending request to drop the source and gives whether there was one.
    virtual bool takeBump() = 0;
    // Whether the channel has nobody left to read for, so the reader should stop.
    virtual bool checkIdle() = 0;
    // Publishes the description (a META packet and the info block).
    virtual void refreshInfo() = 0;
    // The hit list of this channel's identifier, if there is one, takes over a
    // "channel" element that arrived from upstream.
    virtual void updateHitList(const XmlNode& channelElement) = 0;

    // Pauses the reader for ms milliseconds of the node's clock.
    virtual void sleep(int32_t ms) = 0;
    // The node's clock, in seconds.
    virtual uint32_t now() const = 0;
    // The front end, told when a relayed channel starts, changes and stops.
    virtual AppHost& host() = 0;

    // Settings of the channel manager.
    virtual int32_t bumpSkips() const = 0;
    virtual int32_t forceReadDelay() const = 0;  // milliseconds

    // When reads are paced, sleeps as long as n bytes last at the channel's
    // bitrate, plus forceReadDelay; otherwise returns at once.
    void paceRead(uint32_t n);

protected:
    // A borrowed change function: no allocation, valid for the one call.
    struct InfoChange {
        void* fn;
        void (*call)(void* fn, ChannelInfo& info);
        void operator()(ChannelInfo& info) const { call(fn, info); }
    };
    virtual void applyInfoChange(InfoChange change) = 0;
};
