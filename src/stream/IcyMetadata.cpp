#include "stream/IcyMetadata.h"

#include <cstdio>
#include <cstring>

#include "channel/ChannelInfo.h"
#include "core/Log.h"

void IcyMetadata::start(uint32_t now)
{
    lastTitle.clear();
    lastURL.clear();
    lastMessageTime = now;
    showMessage = true;
}

size_t IcyMetadata::formatBlock(const char* title, const char* url, uint8_t (&block)[blockCapacity])
{
    char text[blockCapacity - 1];
    int written = std::snprintf(text, sizeof text, "StreamTitle='%s';StreamUrl='%s';", title, url);
    size_t length = written < 0 ? 0 : std::strlen(text);
    // Always at least one zero byte after the text, so the reader sees where it ends.
    size_t units = (length + 16) / 16;
    if (units > 255) {
        units = 255;
        length = 16 * units - 1;
    }
    // Zeroing the whole block first leaves zeros as the padding behind the text: 32 characters
    // need 3 units, so 49 bytes with the length byte.
    std::memset(block, 0, 1 + 16 * units);
    block[0] = uint8_t(units);
    std::memcpy(block + 1, text, length);
    return 1 + 16 * units;
}

size_t IcyMetadata::repeatBlock(uint8_t (&block)[blockCapacity]) const
{
    FixedString safeTitle = lastTitle;
    FixedString safeURL = lastURL;
    safeTitle.recode(StringKind::Meta);
    safeURL.recode(StringKind::Meta);
    return formatBlock(safeTitle.text(), safeURL.text(), block);
}

size_t IcyMetadata::nextBlock(const ChannelInfo& info, uint32_t now, int32_t messageInterval,
                              uint8_t (&block)[blockCapacity])
{
    if (messageInterval != 0 && now - lastMessageTime >= uint32_t(messageInterval)) {
        showMessage = !showMessage;
        lastMessageTime = now;
    }

    // Copies first: the channel's thread may change the texts meanwhile.
    FixedString title = info.comment;
    if (title.isEmpty() || !showMessage) title = info.track.title;
    FixedString url = info.url;
    if (title == lastTitle && url == lastURL) {
        block[0] = 0;
        return 1;
    }

    FixedString safeTitle = title;
    FixedString safeURL = url;
    safeTitle.recode(StringKind::Meta);
    safeURL.recode(StringKind::Meta);
    size_t length = formatBlock(safeTitle.text(), safeURL.text(), block);

    // Kept as they were before recoding, because the next call compares them with texts not yet
    // recoded.
    lastTitle = title;
    lastURL = url;
    logDebugMessage("StreamTitle: %s, StreamURL: %s", safeTitle.text(), safeURL.text());
    return length;
}
