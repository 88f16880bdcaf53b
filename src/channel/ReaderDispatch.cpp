/*
 * Chooses one concrete reader for a channel and runs it to its end on the calling thread. The
 * choice is made once, with the source protocol tested before the content type: an MMS source
 * marked WMV goes to MmsReader, while WMV over a protocol without its own branch ends in a
 * StreamException. The chosen reader takes the channel by reference and does all further work
 * itself.
 */
#include "channel/ReaderDispatch.h"

#include <cstdio>

#include "channel/ChannelFeed.h"
#include "channel/ChannelInfo.h"
#include "channel/MP3Reader.h"
#include "channel/MmsReader.h"
#include "channel/MovReader.h"
#include "channel/MpegReader.h"
#include "channel/OggReader.h"
#include "channel/PacketStreamReader.h"
#include "channel/RawReader.h"
#include "core/Exceptions.h"
#include "core/Log.h"

namespace {

// Each reader lives on the channel thread's stack for the length of one run.
template <typename Reader>
void runOne(ChannelFeed& channel)
{
    Reader reader(channel);
    // Blocks until the reader ends; an exception passes through here and destroys the reader on
    // its way.
    reader.run();
}

}  // namespace

void runFormatReader(ChannelFeed& channel)
{
    // Held by value, so both tests below see one state of the description.
    const ChannelInfo info = channel.infoCopy();
    int index = channel.index();

    if (info.sourceProtocol == SourceProtocol::VELMORAY) {
        logChannelMessage("Ch.%d is Velmoray", index);
        runOne<PacketStreamReader>(channel);
        return;
    }
    if (info.sourceProtocol == SourceProtocol::MMS) {
        logChannelMessage("Ch.%d is MMS", index);
        runOne<MmsReader>(channel);
        return;
    }
    switch (info.contentType) {
    case ContentType::MP3:
        logChannelMessage("Ch.%d is MP3 - meta: %d", index, channel.icyMetaInterval());
        runOne<MP3Reader>(channel);
        break;
    case ContentType::OGG:
        logChannelMessage("Ch.%d is OGG", index);
        runOne<OggReader>(channel);
        break;
    case ContentType::MOV:
        logChannelMessage("Ch.%d is MOV", index);
        runOne<MovReader>(channel);
        break;
    case ContentType::MPG:
        logChannelMessage("Ch.%d is MPG", index);
        runOne<MpegReader>(channel);
        break;
    case ContentType::NSV:
        logChannelMessage("Ch.%d is NSV", index);
        runOne<RawReader>(channel);
        break;
    case ContentType::WMA:
    case ContentType::WMV: {
        // As large as the exception's own message buffer.
        char message[GeneralException::maxMessage + 1];
        std::snprintf(message, sizeof message, "Ch.%d is WMA/WMV - but not MMS", index);
        throw StreamException(message);
    }
    // Content types without a case of their own, RAW among them, pass through unframed.
    default:
        logChannelMessage("Ch.%d is Raw", index);
        runOne<RawReader>(channel);
        break;
    }
}
