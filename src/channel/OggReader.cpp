/*
 * Turns an Ogg byte stream into channel packets, with one page held at a time. Each page is found
 * by its magic; one that begins a logical stream first has its header packets gathered, parsed for
 * bitrate and track, and stored as a single head packet. The page buffer is shared state: reading
 * the next page overwrites it, so a page must be copied or stored before that. After the headers,
 * the buffer holds the first page that follows them, and the main loop sends that one on.
 */
#include "channel/OggReader.h"

#include <cstring>

#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/HeaderBlock.h"
#include "core/ByteCursor.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"
#include "core/TextUtil.h"

namespace {

constexpr uint8_t vorbisIdent = 1, vorbisComment = 3, vorbisSetup = 5;
constexpr int32_t vorbisHeaderCount = 3;
// Opus in Ogg: an identification packet and a comment packet, each eight bytes
// of magic first and alone in its packet.
constexpr char opusHeadMagic[8] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
constexpr char opusTagsMagic[8] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
constexpr int32_t opusHeaderCount = 2;

// Comment fields in the order they are looked for; the first found anywhere in
// the comment wins, so ALBUMARTIST= counts as an artist.
struct CommentField {
    const char* key;
    // A pointer to member, so one loop can fill whichever track field the key selects.
    FixedString TrackInfo::*target;
};
constexpr CommentField commentFields[] = {
    {"ARTIST=", &TrackInfo::artist},   {"TITLE=", &TrackInfo::title}, {"GENRE=", &TrackInfo::genre},
    {"CONTACT=", &TrackInfo::contact}, {"ALBUM=", &TrackInfo::album},
};

}  // namespace

void OggReader::run()
{
    Stream& in = ch.input();
    if (in.eof()) return;
    while (ch.isActive()) {
        if (!readPage()) return;
        // The header pages go out only inside the head packet, because this call replaces the page
        // in hand before the next line stores it.
        if (page.isBeginning() && !readVorbisHeaders()) return;
        storeInPieces(page.data, page.size());
        if (turnEnds()) return;
    }
}

bool OggReader::readPage()
{
    static constexpr char magic[4] = {'O', 'g', 'g', 'S'};
    Stream& in = ch.input();
    int32_t matched = 0;
    while (matched < 4) {
        // Garbage could otherwise keep a stopped thread here for as long as it flows.
        if (!ch.isActive()) return false;
        char c = 0;
        // The input may end quietly only where no magic byte is matched yet, which includes the
        // time after skipped garbage.
        if (matched == 0) {
            if (!readFullyOrEnd(in, &c, 1)) return false;
        } else {
            readFully(in, &c, 1);
        }
        if (c == magic[matched]) {
            ++matched;
        } else {
            logChannelMessage("Skipping OGG packet");
            matched = 0;
        }
    }
    page.readAfterMagic(in);
    return true;
}

bool OggReader::readVorbisHeaders()
{
    HeaderBlock& header = ch.headerPacket();
    logChannelMessage("Reading OGG Vorbis headers");
    // Must come before the clear, while the block still holds the earlier stream's header.
    ch.keepPreviousHeader();
    header.clear();
    int32_t headers = 0;
    bool opus = false;
    bool pageInHand = true;
    // The limit starts at three and drops to two once the first packet proves to be Opus.
    while (headers < (opus ? opusHeaderCount : vorbisHeaderCount)) {
        if (!pageInHand) return false;
        uint32_t gathered = 0;
        pageInHand = gatherPacket(gathered);
        if (headers == 0) opus = gathered >= sizeof opusHeadMagic && std::memcmp(gather, opusHeadMagic, sizeof opusHeadMagic) == 0;
        // A Vorbis gather may hold several headers: with the ident on its own page and comment and
        // setup sharing the next, the count goes 1, then 3.
        headers += opus ? readOpusHeader(gathered, headers) : readHeaderPackets(gathered);
    }
    uint32_t number = store(ChanPacket::typeHead, header.data, header.len);
    header.setPos(number);
    logChannelMessage("Got %s headers at %d: total %d bytes", opus ? "Opus" : "Vorbis", int(number), int(header.len));
    // False here means the input ended right after the last header; the head packet is stored all
    // the same.
    return pageInHand;
}

bool OggReader::gatherPacket(uint32_t& gathered)
{
    HeaderBlock& header = ch.headerPacket();
    // Runs at least once, for the page in hand, and goes on while the page just read continues the
    // packet. The whole page goes to the header block, only its body to the parse buffer.
    do {
        if (!ch.isActive()) throw StreamException("Thread ended waiting for OGG packet");
        // The sum must stay below 65536: after a body of 65025 bytes, 510 more fit and 511 fail.
        if (gathered + page.bodyLen >= gatherCapacity) throw StreamException("Vorbis body too big");
        if (header.len + page.size() >= HeaderBlock::capacity)
            throw StreamException("OGG packet too big for headMeta");
        header.append(page.data, page.size());
        std::memcpy(gather + gathered, page.body(), page.bodyLen);
        gathered += page.bodyLen;
        if (!readPage()) return false;
    } while (page.isContinuation());
    return true;
}

int32_t OggReader::readHeaderPackets(uint32_t gathered)
{
    ByteCursor in(gather, gathered);
    int32_t count = 0;
    // Packet bounds are not taken from the segment table, so each read method must consume its
    // packet exactly, or the next type byte is read from the wrong place.
    while (!in.atEnd()) {
        uint8_t type = in.u8();
        char name[6];
        in.read(name, sizeof name);
        if (std::memcmp(name, "vorbis", sizeof name) != 0) throw StreamException("Expected Vorbis packet");
        switch (type) {
        case vorbisIdent:
            logChannelMessage("Vorbis Header: Ident");
            readIdent(in);
            break;
        case vorbisComment:
            logChannelMessage("Vorbis Header: Comment");
            readComment(in);
            break;
        case vorbisSetup:
            logChannelMessage("Vorbis Header: Setup");
            readSetup(in);
            break;
        default:
            throw StreamException("Unknown Vorbis packet while reading headers");
        }
        ++count;
    }
    return count;
}

void OggReader::readIdent(ByteCursor& in)
{
    int32_t version = int32_t(in.u32());
    int32_t channels = in.u8();
    int32_t rate = int32_t(in.u32());
    int32_t maxBitrate = int32_t(in.u32());
    int32_t nominalBitrate = int32_t(in.u32());
    int32_t lowBitrate = int32_t(in.u32());
    // Read only to move the cursor on to the framing byte.
    in.u8();  // block sizes
    uint8_t framing = in.u8();
    logChannelMessage("OGG Ident: ver=%d, chans=%d, rate=%d, brMax=%d, brNom=%d, brLow=%d", version, channels,
                      rate, maxBitrate, nominalBitrate, lowBitrate);
    ch.updateInfo([nominalBitrate](ChannelInfo& info) {
        // A bitrate already known is kept; otherwise a nominal 128000 becomes 128.
        if (info.bitrate == 0 && nominalBitrate > 0) info.bitrate = nominalBitrate / 1000;
    });
    if (framing == 0) throw StreamException("Bad Indent frame");
}

int32_t OggReader::readOpusHeader(uint32_t gathered, int32_t index)
{
    ByteCursor in(gather, gathered);
    char magic[8];
    in.read(magic, sizeof magic);
    // The caller has already compared the first packet's magic, so only the second is checked
    // here.
    if (index == 0) {
        logChannelMessage("Opus Header: Head");
        in.u8();  // version
        int32_t channels = in.u8();
        in.skip(2);  // pre-skip
        logChannelMessage("OGG Opus: chans=%d, rate=%d", channels, int(in.u32()));
    } else {
        if (std::memcmp(magic, opusTagsMagic, sizeof magic) != 0) throw StreamException("Expected Opus tags");
        logChannelMessage("Opus Header: Tags");
        readComment(in, false);
    }
    return 1;
}

void OggReader::readComment(ByteCursor& in, bool framed)
{
    in.skip(in.u32());  // vendor
    // Collected here and taken over whole, so nobody sees a track half read.
    TrackInfo track;
    track.clear();
    uint32_t count = in.u32();
    // The count is the sender's word; the comments must also be there.
    for (uint32_t i = 0; i < count && !in.atEnd(); ++i) {
        uint32_t length = in.u32();
        // A comment of exactly 8192 bytes passes, since the buffer has one byte more for the
        // closing zero.
        if (length > maxComment) throw StreamException("Comment string too long");
        in.read(comment, length);
        comment[length] = 0;
        logChannelMessage("OGG Comment: %s", comment);
        for (const CommentField& field : commentFields) {
            const char* found = findNoCase(comment, field.key);
            if (found) {
                (track.*field.target).set(found + std::strlen(field.key));
                break;
            }
        }
    }
    // Only Vorbis ends its comments with a framing bit.
    if (framed && in.u8() == 0) throw StreamException("Bad Comment frame");
    // Reached only after the framing check, so a bad comment packet leaves the old track in place.
    // Fields without a comment end up empty rather than keeping the previous track's text.
    ch.updateInfo([&track](ChannelInfo& info) { info.track = track; });
    ch.refreshInfo();
}

void OggReader::readSetup(ByteCursor& in)
{
    // Takes whatever is left, which also ends the caller's loop; anything after the setup header
    // in the same gather counts as part of it.
    uint32_t length = in.remaining();
    in.skip(length);
    logChannelMessage("Read %d bytes of Vorbis Setup", int(length));
}
