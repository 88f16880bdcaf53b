/*
 * Walks a sequence of atoms, collecting them in the header block until a non-empty "mdat" arrives,
 * whose body is then stored as paced packets. The loop in run reads each 8-byte head and hands it
 * to readHeaderAtom or readMediaData; both append it to the same block, so the header grows in
 * stream order. A bump or idle result seen during the media data ends the outer loop once that
 * body is done.
 */
#include "channel/MovReader.h"

#include <cstring>

#include "channel/ChannelFeed.h"
#include "channel/HeaderBlock.h"
#include "core/ByteOrder.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"

namespace {

// Atom head: 32-bit big-endian size (head included), then the 4-character type.
constexpr int32_t atomHeadSize = 8;
constexpr uint32_t atomTypeOffset = 4;

}  // namespace

void MovReader::run()
{
    ch.headerPacket().clear();
    Stream& in = ch.input();
    if (in.eof()) return;
    bool pending = false;
    while (ch.isActive() && !pending) {
        uint8_t head[atomHeadSize];
        if (!readFullyOrEnd(in, head, atomHeadSize)) return;
        // A size of 108 leaves a body of 100. The 64-bit signed result lets a size below 8 turn
        // negative, where 32-bit unsigned arithmetic would wrap to a huge body.
        int64_t bodySize = int64_t(getBE32(head)) - atomHeadSize;
        // An "mdat" without a body has nothing to stream and is collected like any header atom.
        bool media = std::memcmp(head + atomTypeOffset, "mdat", 4) == 0 && bodySize > 0;
        if (media)
            pending = readMediaData(head, bodySize);
        else
            readHeaderAtom(head, bodySize);
        if (in.eof()) return;
    }
}

void MovReader::readHeaderAtom(const uint8_t* head, int64_t bodySize)
{
    HeaderBlock& header = ch.headerPacket();
    const uint8_t* type = head + atomTypeOffset;
    logChannelMessage("Ch.%d %c%c%c%c: %d", ch.index(), type[0], type[1], type[2], type[3], int(bodySize));
    // A size below the atom's own head cannot be framed either.
    if (bodySize < 0 || int64_t(header.len) + atomHeadSize + bodySize > int64_t(HeaderBlock::capacity))
        throw StreamException("MOV section too big");
    header.append(head, atomHeadSize);
    // The body lands directly behind the head just appended. The length grows only after the read,
    // so a read that throws leaves no half-filled body counted.
    readFully(ch.input(), header.data + header.len, int32_t(bodySize));
    header.grow(uint32_t(bodySize));
}

bool MovReader::readMediaData(const uint8_t* head, int64_t bodySize)
{
    HeaderBlock& header = ch.headerPacket();
    logChannelMessage("Ch.%d mdat: %d", ch.index(), int(bodySize));
    logChannelMessage("mov wait: %d", int(header.len));
    // Only the head of this atom joins the header, which therefore ends exactly where the streamed
    // body begins.
    header.append(head, atomHeadSize);
    waitForListener();
    ch.sleep(startDelay);
    logChannelMessage("mov go");

    bool pending = false;
    // A body of 10000 bytes goes out as 4000, 4000 and 2000.
    int64_t left = bodySize;
    while (ch.isActive() && left > 0) {
        // The last piece takes only what is left, so the count ends at exactly 0.
        int32_t n = left > pieceSize ? pieceSize : int32_t(left);
        storeSync();
        readFully(ch.input(), piece.data, n);
        storeScratch(uint32_t(n));
        ch.paceRead(uint32_t(n));
        left -= n;
        // Both results are only remembered, so the atom is still streamed to its end while the
        // channel stays active.
        if (ch.takeBump()) pending = true;
        if (ch.checkIdle()) pending = true;
    }
    logChannelMessage("Mov data end");
    return pending;
}
