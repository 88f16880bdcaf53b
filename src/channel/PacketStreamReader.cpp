#include "channel/PacketStreamReader.h"

#include <cstring>

#include "channel/ChanPacket.h"
#include "channel/ChanPacketRing.h"
#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/HeaderBlock.h"
#include "core/BufferStream.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/AppHost.h"
#include "core/Stream.h"
#include "formats/XmlDocument.h"

namespace {

// Tells the front end the relay stopped however reading ends, so it never
// keeps following a channel that is gone. The front end is handed copies of
// the description, never the channel's own.
class StoppedNotice {
public:
    explicit StoppedNotice(ChannelFeed& channel) : ch(channel) {}
    ~StoppedNotice()
    {
        ChannelInfo info = ch.infoCopy();
        ch.host().onChannelStopped(&info);
    }
    StoppedNotice(const StoppedNotice&) = delete;
    StoppedNotice& operator=(const StoppedNotice&) = delete;

private:
    ChannelFeed& ch;
};

// A short SYNC packet counts its missing bytes as zeros.
uint32_t syncNumberOf(const ChanPacket& sync)
{
    uint8_t bytes[4] = {};
    std::memcpy(bytes, sync.data, sync.len < sizeof bytes ? sync.len : sizeof bytes);
    return getLE32(bytes);
}

}  // namespace

void PacketStreamReader::run()
{
    Stream& in = ch.input();
    char magic[sizeof channelStreamMagic];
    readFully(in, magic, sizeof magic);
    if (std::memcmp(magic, channelStreamMagic, sizeof magic) != 0) throw StreamException("Not Velmoray stream");

    // What the previous upstream of this relay got to: a new upstream starts
    // with the packets it still holds, and those already stored are not
    // stored twice (players would repeat them, or give up waiting past them).
    newest = uint32_t(ch.syncNumber());
    ch.setSyncNumber(0);
    progressAt = ch.now();
    progressLimit = uint32_t(progressSeconds(ch.infoCopy().bitrate));
    skips = 0;
    ch.updateInfo([](ChannelInfo& info) { info.skips = 0; });
    ChannelInfo started = ch.infoCopy();
    ch.host().onChannelStarted(&started);
    StoppedNotice notice(ch);
    try {
        readPackets();
    } catch (...) {
        keepNewest();
        throw;
    }
    keepNewest();
}

int32_t PacketStreamReader::progressSeconds(int32_t bitrate)
{
    constexpr int32_t fewest = 5, most = 10, packets = 4;
    if (bitrate <= 0) return most;
    // One full packet of the stream lasts this many milliseconds.
    const int64_t packetMs = int64_t(ChanPacket::maxData) * 8 / bitrate;
    const int64_t seconds = (packets * packetMs + 999) / 1000;
    return int32_t(seconds < fewest ? fewest : seconds > most ? most : seconds);
}

// A connection that stored nothing new leaves the channel's newest number as
// it found it, so the next upstream's old packets are known for old too.
void PacketStreamReader::keepNewest()
{
    if (ch.syncNumber() == 0 && newest != 0) ch.setSyncNumber(int32_t(newest));
}

void PacketStreamReader::readPackets()
{
    Stream& in = ch.input();
    if (in.eof()) return;
    while (ch.isActive()) {
        piece.receivePacket(in);
        if (!alreadyStored()) storePiece();
        if (ch.takeBump()) throw StreamException("Bumped");
        if (ch.checkIdle() || in.eof()) return;
    }
}

void PacketStreamReader::storePiece()
{
    const uint32_t number = ch.packets().writePacket(piece);
    switch (piece.type) {
    case ChanPacket::typeData:
        if (skips) setSkips(skips - 1);
        break;
    case ChanPacket::typeHead:
        ch.keepPreviousHeader();
        ch.headerPacket().set(piece.data, piece.len);
        // Where it is stored, as the Ogg reader keeps it: players sent the
        // header block skip that packet instead of sending the header twice.
        ch.headerPacket().setPos(number);
        break;
    case ChanPacket::typeMeta:
        takeMeta();
        break;
    case ChanPacket::typeSync:
        takeSync();
        break;
    default:
        logChannelMessage("Bad channel packet: %x", piece.type);
        break;
    }
}

bool PacketStreamReader::alreadyStored()
{
    if (piece.type == ChanPacket::typeData) {
        if (droppingData && ch.now() - progressAt > progressLimit) throw StreamException("No progress");
        if (!droppingData) newestHasData = true;
        return droppingData;
    }
    if (piece.type != ChanPacket::typeSync) return false;
    const uint32_t number = syncNumberOf(piece);
    // Within the window in which a player takes a lower number for old data
    // rather than a restart of the source's numbering. The newest number
    // itself is old only once its DATA came: an upstream passes a SYNC on
    // as soon as it has it and the DATA a packet's time later, so one that
    // fails between the two leaves a SYNC without its DATA here.
    droppingData = newest != 0 && newest - number < replayWindow && (number != newest || newestHasData);
    if (!droppingData && number == newest) return false;
    if (droppingData) {
        if (ch.now() - progressAt > progressLimit) throw StreamException("No progress");
        return true;
    }
    newest = number;
    newestHasData = false;
    progressAt = ch.now();
    return false;
}

void PacketStreamReader::takeMeta()
{
    HeaderBlock& block = ch.infoPacket();
    block.set(piece.data, piece.len);
    if (block.len == 0) return;

    XmlDocument document;
    document.readText(reinterpret_cast<const char*>(block.data), size_t(block.len));
    XmlNode* element = document.findElement("channel");
    if (!element) return;

    ch.updateInfo([&](ChannelInfo& info) { info.readFromElement(*element); });
    ChannelInfo info = ch.infoCopy();
    logChannelMessage("Ch.%d track update: %s - %s", ch.index(), info.track.artist.text(), info.track.title.text());
    ch.host().onChannelUpdated(&info);
    ch.updateHitList(*element);
}

void PacketStreamReader::takeSync()
{
    const int32_t number = int32_t(syncNumberOf(piece));
    int32_t last = ch.syncNumber();
    if (uint32_t(number) != uint32_t(last) + 1) {
        logChannelMessage("Ch.%d SKIP: %d to %d (%d)", ch.index(), last, number, int(skips));
        // The first SYNC of a connection starts wherever the upstream's numbering is.
        if (last != 0) {
            setSkips(skips + 1);
            if (int64_t(skips) > int64_t(ch.bumpSkips())) throw StreamException("Bumped - Too many skips");
        }
    }
    ch.setSyncNumber(number);
}

void PacketStreamReader::setSkips(uint32_t value)
{
    if (value == skips) return;
    skips = value;
    ch.updateInfo([value](ChannelInfo& info) { info.skips = value; });
}
