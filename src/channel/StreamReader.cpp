#include "channel/StreamReader.h"

#include "channel/ChanPacketRing.h"
#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/FrameBitrate.h"
#include "core/Log.h"
#include "core/Exceptions.h"
#include "core/Stream.h"

namespace {

// Streams such as files deliver short counts at their end instead of failing.
bool readExact(Stream& in, void* dest, int32_t n, bool endAllowed)
{
    if (endAllowed && in.eof()) return false;
    auto* p = static_cast<uint8_t*>(dest);
    int32_t done = 0;
    while (done < n) {
        int32_t got = in.read(p + done, n - done);
        // The end is a normal one only before the item's first byte. With endAllowed and n = 4, no
        // bytes at eof gives false, but 2 bytes and then the end throws.
        if (got <= 0) {
            if (done == 0 && endAllowed && in.eof()) return false;
            throw StreamException("End of file");
        }
        done += got;
    }
    return true;
}

}  // namespace

void StreamReader::readFully(Stream& in, void* dest, int32_t n) { readExact(in, dest, n, false); }

bool StreamReader::readFullyOrEnd(Stream& in, void* dest, int32_t n) { return readExact(in, dest, n, true); }

void StreamReader::storeSync()
{
    // Added as unsigned so that the number wraps after INT32_MAX; signed overflow would be
    // undefined.
    int32_t number = int32_t(uint32_t(ch.syncNumber()) + 1);
    ch.setSyncNumber(number);
    // A packet of its own, so bytes waiting in the scratch packet survive a SYNC.
    ChanPacket sync;
    sync.initSync(number);
    ch.packets().writePacket(sync);
}

uint32_t StreamReader::store(uint32_t type, const void* bytes, uint32_t n)
{
    piece.init(type, bytes, n);
    return ch.packets().writePacket(piece);
}

void StreamReader::storeScratch(uint32_t n)
{
    piece.type = ChanPacket::typeData;
    piece.len = n > ChanPacket::maxData ? ChanPacket::maxData : n;
    if (filling)
        ch.packets().storePartial(piece);
    else
        ch.packets().writePacket(piece);
    filling = false;
    if (bitrateProbesLeft != 0) learnBitrate(piece.data, piece.len);
}

int32_t StreamReader::readLive(Stream& in, int32_t n, bool exact)
{
    if (n > int32_t(ChanPacket::maxData)) n = int32_t(ChanPacket::maxData);
    if (!in.readsAsItComes()) {
        filling = false;
        if (!exact) return in.read(piece.data, n);
        readFully(in, piece.data, n);
        return n;
    }
    // Such an input's read gives exactly n bytes, so reading on until n are
    // in makes the same packet as one read would.
    ChanPacketRing& ring = ch.packets();
    ring.beginPartial(uint32_t(n));
    filling = true;
    int32_t done = 0;
    try {
        while (done < n) {
            const int32_t got = in.readSome(piece.data + done, n - done);
            if (got <= 0) {
                if (exact) throw StreamException("End of file");
                break;
            }
            ring.appendPartial(piece.data + done, uint32_t(got));
            done += got;
        }
    } catch (...) {
        // The packet will never be whole: nobody new is to be given its start.
        ring.dropPartial();
        filling = false;
        throw;
    }
    return done;
}

void StreamReader::learnBitrate(const uint8_t* bytes, uint32_t n)
{
    if (bitrateProbesLeft < 0) {
        const ChannelInfo info = ch.infoCopy();
        const bool framed = info.contentType == ContentType::MP3 || info.contentType == ContentType::UNKNOWN;
        bitrateProbesLeft = framed && info.bitrate == 0 ? bitrateProbePackets : 0;
        if (bitrateProbesLeft == 0) return;
    }
    --bitrateProbesLeft;
    const int32_t kbits = frameBitrate(bytes, n);
    if (kbits <= 0) return;
    bitrateProbesLeft = 0;
    bool taken = false;
    ch.updateInfo([&](ChannelInfo& info) {
        if (info.bitrate != 0) return;
        info.bitrate = kbits;
        taken = true;
    });
    // Pages, players' headers and hits read the description as it is; the
    // next published description (a title) carries it downstream.
    if (taken) logChannelMessage("Ch.%d bitrate from its frames: %d kbit/s", ch.index(), int(kbits));
}

void StreamReader::storeInPieces(const uint8_t* bytes, uint32_t n)
{
    // Players only take the first DATA after each new SYNC, so a long run of
    // bytes goes out as pairs rather than one SYNC and several DATA packets.
    uint32_t done = 0;
    // The body runs at least once, so n = 0 still stores a SYNC and an empty DATA.
    do {
        uint32_t count = n - done > ChanPacket::maxData ? ChanPacket::maxData : n - done;
        storeSync();
        store(ChanPacket::typeData, bytes + done, count);
        ch.paceRead(count);
        done += count;
    } while (done < n);
}

bool StreamReader::turnEnds()
{
    if (ch.takeBump()) throw StreamException("Bumped");
    if (ch.checkIdle()) return true;
    return ch.input().eof();
}

void StreamReader::runPieces(int32_t pieceSize)
{
    Stream& in = ch.input();
    if (in.eof()) return;
    while (ch.isActive()) {
        storeSync();
        int32_t got = readLive(in, pieceSize, false);
        storeScratch(got > 0 ? uint32_t(got) : 0);
        ch.paceRead(piece.len);
        if (turnEnds()) return;
    }
}

void StreamReader::waitForListener()
{
    while (ch.listeners() == 0 && ch.isActive()) ch.sleep(1000);
}
