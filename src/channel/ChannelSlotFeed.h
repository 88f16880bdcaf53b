#pragma once
// The channel as its stream readers see it: the slot's input, ring and blocks,
// its description through the channel's lock, and the manager's settings.

#include "channel/ChannelFeed.h"

class Channel;
class ChannelContext;

class ChannelSlotFeed : public ChannelFeed {
public:
    // Readers read readThrough when it is given, else the channel's input.
    explicit ChannelSlotFeed(Channel& channel, Stream* readThrough = nullptr);

    Stream& input() override;
    ChanPacketRing& packets() override;
    HeaderBlock& headerPacket() override;
    HeaderBlock& previousHeader() override;
    HeaderBlock& infoPacket() override;
    ChannelInfo infoCopy() const override;
    int32_t index() const override;

    int32_t syncNumber() const override;
    void setSyncNumber(int32_t number) override;
    int32_t icyMetaInterval() const override;
    bool paceReads() const override;
    int32_t listeners() const override;
    bool isActive() const override;
    bool takeBump() override;
    bool checkIdle() override;
    void refreshInfo() override;
    void updateHitList(const XmlNode& channelElement) override;

    void sleep(int32_t ms) override;
    uint32_t now() const override;
    AppHost& host() override;

    int32_t bumpSkips() const override;
    int32_t forceReadDelay() const override;

protected:
    void applyInfoChange(InfoChange change) override;

private:
    Channel& c;
    ChannelContext& manager;
    Stream* through;
};
