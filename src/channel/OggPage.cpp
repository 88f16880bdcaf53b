#include "channel/OggPage.h"

#include "channel/StreamReader.h"
#include "core/Exceptions.h"

void OggPage::readAfterMagic(Stream& in)
{
    using namespace OggPageLayout;
    data[0] = 'O';
    data[1] = 'g';
    data[2] = 'g';
    data[3] = 'S';
    StreamReader::readFully(in, data + versionOffset, int32_t(headerSize - versionOffset));
    uint32_t segments = data[segmentCountOffset];
    StreamReader::readFully(in, data + headerSize, int32_t(segments));
    headerLen = headerSize + segments;
    bodyLen = 0;
    for (uint32_t i = 0; i < segments; ++i) bodyLen += data[headerSize + i];
    // Never true with 255 segments of at most 255 bytes; kept so the buffer size stays the only limit.
    if (bodyLen > maxBody) throw StreamException("OGG body too big");
    StreamReader::readFully(in, data + headerLen, int32_t(bodyLen));
}
