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
    // The packet the previous upstream was sending when it failed, if any:
    // it follows the SYNC that was its newest.
    continuing = ch.packets().filling() && newest != 0;
    if (ch.packets().filling() && !continuing) ch.packets().dropPartial();
    earlierSync = newest;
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
        piece.receiveHead(in);
        // What is stored of a DATA packet is known from the SYNC before it.
        if (piece.type == ChanPacket::typeData && !alreadyStored()) {
            takeData(in);
        } else {
            if (piece.len) in.read(piece.data, int32_t(piece.len));
            if (piece.type != ChanPacket::typeData && !alreadyStored()) takeOther();
        }
        if (ch.takeBump()) throw StreamException("Bumped");
        if (ch.checkIdle() || in.eof()) return;
    }
}

void PacketStreamReader::takeData(Stream& in)
{
    ChanPacketRing& ring = ch.packets();
    uint32_t done = 0;
    bool goesOn = false;
    if (continuing) {
        continuing = false;
        // The earlier upstream's packet, again from its beginning, after the
        // same SYNC: the bytes that came of it must be this one's first.
        if (syncWaits && piece.len == ring.fillLength()) {
            done = ring.filled();
            if (done) in.read(piece.data, int32_t(done));
            goesOn = std::memcmp(piece.data, ring.filledBytes(), done) == 0;
        }
        if (goesOn) {
            // That SYNC is in the ring already, in front of the packet.
            syncWaits = false;
            takeSync(waitingSync);
        } else {
            giveUpEarlierFill();
        }
    }
    // An input that cannot pass bytes on as they come is read whole, as before.
    const bool live = in.readsAsItComes();
    if (!goesOn && live) {
        ring.beginPartial(piece.len);
        if (done) ring.appendPartial(piece.data, done);
    }
    if (goesOn || live) {
        // A failure here leaves the packet open for the next upstream.
        while (done < piece.len) {
            const int32_t want = int32_t(piece.len - done);
            const int32_t got = live ? in.readSome(piece.data + done, want) : in.read(piece.data + done, want);
            if (got <= 0) throw StreamException("End of file");
            ring.appendPartial(piece.data + done, uint32_t(got));
            done += uint32_t(got);
        }
    } else if (piece.len > done) {
        in.read(piece.data + done, int32_t(piece.len - done));
    }
    storePiece(piece);
    if (goesOn) storeWaiting();
}

void PacketStreamReader::takeOther()
{
    if (continuing) {
        // What this upstream sends before the packet left open waits until
        // it is known whether it goes on with that packet.
        switch (piece.type) {
        case ChanPacket::typeHead:
            waitingHead.copyFrom(piece);
            headWaits = true;
            return;
        case ChanPacket::typeMeta:
            waitingMeta.copyFrom(piece);
            metaWaits = true;
            return;
        case ChanPacket::typeSync:
            if (syncNumberOf(piece) == earlierSync) {
                waitingSync.copyFrom(piece);
                syncWaits = true;
                return;
            }
            break;
        default:
            break;
        }
        continuing = false;
        giveUpEarlierFill();
    }
    storePiece(piece);
}

void PacketStreamReader::giveUpEarlierFill()
{
    ch.packets().dropPartial();
    // As this upstream sent them (its answer's HEAD and META come first).
    storeWaiting();
    if (syncWaits) storePiece(waitingSync);
    syncWaits = false;
}

void PacketStreamReader::storeWaiting()
{
    if (headWaits) storePiece(waitingHead);
    if (metaWaits) storePiece(waitingMeta);
    headWaits = metaWaits = false;
}

void PacketStreamReader::storePiece(const ChanPacket& packet)
{
    ChanPacketRing& ring = ch.packets();
    const bool filled = packet.type == ChanPacket::typeData && ring.filling();
    const uint32_t number = filled ? ring.storePartial(packet) : ring.writePacket(packet);
    switch (packet.type) {
    case ChanPacket::typeData:
        if (skips) setSkips(skips - 1);
        break;
    case ChanPacket::typeHead:
        ch.keepPreviousHeader();
        ch.headerPacket().set(packet.data, packet.len);
        // Where it is stored, as the Ogg reader keeps it: players sent the
        // header block skip that packet instead of sending the header twice.
        ch.headerPacket().setPos(number);
        break;
    case ChanPacket::typeMeta:
        takeMeta(packet);
        break;
    case ChanPacket::typeSync:
        takeSync(packet);
        break;
    default:
        logChannelMessage("Bad channel packet: %x", packet.type);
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

void PacketStreamReader::takeMeta(const ChanPacket& packet)
{
    HeaderBlock& block = ch.infoPacket();
    block.set(packet.data, packet.len);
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

void PacketStreamReader::takeSync(const ChanPacket& packet)
{
    const int32_t number = int32_t(syncNumberOf(packet));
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
