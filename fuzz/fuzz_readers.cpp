// Feeds arbitrary bytes through the channel feed to a stream format reader, as
// a source connection would. The first byte picks the reader (low four bits),
// whether log lines are written (bits 4 and 5 both set: a quarter of the runs,
// since the Ogg reader logs every byte it skips and a run with them on costs
// several times one without) and the ICY metadata interval (top two bits); the
// rest is the stream. A reader may only end or fail
// with a GeneralException, and whatever it stored must stay inside its blocks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "channel/ChanPacket.h"
#include "channel/ChanPacketRing.h"
#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/HeaderBlock.h"
#include "channel/ReaderDispatch.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "formats/XmlNode.h"

namespace {

// A channel with one listener that never goes idle, is never bumped and reads
// unpaced, so a reader runs until its input ends. Built once: the ring and the
// header blocks are large, and reset() makes every input start from an empty channel.
class FuzzFeed : public ChannelFeed {
public:
    Stream& input() override { return *in; }
    ChanPacketRing& packets() override { return ring; }
    HeaderBlock& headerPacket() override { return header; }
    HeaderBlock& previousHeader() override { return previous; }
    HeaderBlock& infoPacket() override { return infoBlock; }
    ChannelInfo infoCopy() const override { return channelInfo; }
    int32_t index() const override { return 0; }
    int32_t syncNumber() const override { return sync; }
    void setSyncNumber(int32_t number) override { sync = number; }
    int32_t icyMetaInterval() const override { return metaInterval; }
    bool paceReads() const override { return false; }
    int32_t listeners() const override { return 1; }
    bool isActive() const override { return true; }
    bool takeBump() override { return false; }
    bool checkIdle() override { return false; }
    void refreshInfo() override {}
    void updateHitList(const XmlNode& element) override
    {
        ChannelInfo seen;
        seen.readFromElement(element);
    }
    void sleep(int32_t ms) override { fuzz::services().sleep(ms); }
    uint32_t now() const override { return fuzz::services().getTime(); }
    AppHost& host() override { return fuzz::host(); }
    int32_t bumpSkips() const override { return 50; }
    int32_t forceReadDelay() const override { return 0; }
    void applyInfoChange(InfoChange change) override { change(channelInfo); }

    void reset(Stream& input, SourceProtocol protocol, ContentType type, int32_t interval)
    {
        in = &input;
        ring.reset();
        header.clear();
        previous.clear();
        infoBlock.clear();
        channelInfo.init();
        channelInfo.sourceProtocol = protocol;
        channelInfo.contentType = type;
        sync = 0;
        metaInterval = interval;
    }

    Stream* in = nullptr;
    ChanPacketRing ring;
    HeaderBlock header;
    HeaderBlock previous;
    HeaderBlock infoBlock;
    ChannelInfo channelInfo;
    int32_t sync = 0;
    int32_t metaInterval = 0;
};

struct ReaderCase {
    SourceProtocol protocol;
    ContentType type;
};

// Every reader the dispatcher can choose, and the refused Windows Media type.
constexpr ReaderCase readerCases[] = {
    {SourceProtocol::VELMORAY, ContentType::UNKNOWN}, {SourceProtocol::MMS, ContentType::WMV},
    {SourceProtocol::HTTP, ContentType::MP3},         {SourceProtocol::HTTP, ContentType::OGG},
    {SourceProtocol::HTTP, ContentType::MOV},         {SourceProtocol::HTTP, ContentType::MPG},
    {SourceProtocol::HTTP, ContentType::NSV},         {SourceProtocol::HTTP, ContentType::RAW},
    {SourceProtocol::FILE, ContentType::WMA},
};
constexpr size_t caseCount = sizeof readerCases / sizeof readerCases[0];

// Small intervals reach the metadata blocks often; 0 is a source without them.
constexpr int32_t metaIntervals[] = {0, 1, 16, 8192};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzFeed* feed = [] {
        fuzz::services();
        return new FuzzFeed;  // lives as long as the process
    }();
    if (size < 1) return 0;
    const ReaderCase& c = readerCases[(data[0] & 0x0F) % caseCount];
    const int32_t interval = metaIntervals[data[0] >> 6];
    logSwitches().mask = (data[0] & 0x30) == 0x30 ? LogSwitches::debugBit | LogSwitches::errorsBit |
                                                LogSwitches::networkBit | LogSwitches::channelBit
                                          : 0;

    fuzz::ClosingInput in(data + 1, size - 1);
    feed->reset(in, c.protocol, c.type, interval);
    try {
        runFormatReader(*feed);
    } catch (const GeneralException&) {
    }
    if (feed->header.len > HeaderBlock::capacity || feed->infoBlock.len > HeaderBlock::capacity) abort();
    return 0;
}
