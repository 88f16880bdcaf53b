/*
 * Decides which notices become balloons and turns the core's texts into UTF-8 for the view. Notice
 * and track texts pass displayText, which keeps valid UTF-8 and treats the rest as CP932; track
 * texts are then cut to a byte limit. The lock guards the tracked channel, the last text and the
 * last type. It is released before the view is called, so a view that calls back into lastType or
 * tracked does not deadlock.
 */
#include "desktop/Notices.h"

#include <iconv.h>

#include <cstring>

#include "channel/ChannelInfo.h"
#include "core/FixedString.h"

namespace {

bool isUtf8(const char* text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        // The lead byte gives the number of following bytes: 0xC3 >> 5 is 6, so one follows; a
        // stray 0x8E gives -1. A text that breaks off inside a sequence fails at its null, which
        // is no following byte.
        int follow = *s < 0x80 ? 0 : (*s >> 5) == 0x6 ? 1 : (*s >> 4) == 0xE ? 2 : (*s >> 3) == 0x1E ? 3 : -1;
        if (follow < 0) return false;
        ++s;
        for (; follow > 0; --follow, ++s)
            if ((*s & 0xC0) != 0x80) return false;
    }
    return true;
}

std::string fromCp932(const char* text)
{
    iconv_t convert = iconv_open("UTF-8", "CP932");
    if (convert == iconv_t(-1)) return {};
    std::string out;
    char buffer[1024];
    char* in = const_cast<char*>(text);
    size_t inLeft = std::strlen(text);
    while (inLeft > 0) {
        char* outAt = buffer;
        size_t outLeft = sizeof buffer;
        const size_t done = iconv(convert, &in, &inLeft, &outAt, &outLeft);
        out.append(buffer, size_t(outAt - buffer));
        // E2BIG only means the buffer is full: the loop goes on with an empty one.
        if (done == size_t(-1) && errno != E2BIG) {
            // A byte CP932 does not know: shown as "?" and skipped.
            out.push_back('?');
            ++in;
            --inLeft;
        }
    }
    iconv_close(convert);
    return out;
}

std::string cut(std::string text, size_t limit)
{
    if (text.size() <= limit) return text;
    // With limit 127 and a three-byte character at 126 to 128, byte 127 is a following byte, so
    // end steps back to 126 and the character is dropped whole.
    size_t end = limit;
    // Never end inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string plainOf(const FixedString& text) { return displayText(text.recoded(StringKind::Plain).text()); }

}  // namespace

std::string displayText(const char* text)
{
    if (!text) return {};
    if (isUtf8(text)) return text;
    return fromCp932(text);
}

const char* Notices::titleFor(int type)
{
    switch (type) {
    case noticeUpgrade: return "Upgrade alert";
    case noticeNetworkMessage: return "Message from Velmoray:";
    case noticeBroadcaster: return "Message from broadcaster:";
    default: return "";
    }
}

void Notices::notify(int type, const char* text, uint32_t mask)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Recorded even when the mask then hides the balloon.
        lastNoticeType = type;
    }
    if (!(mask & uint32_t(type))) return;
    view.setTrayIcon(type == noticeUpgrade ? DesktopView::TrayIcon::UpgradeNotice : DesktopView::TrayIcon::Normal);
    view.showBalloon(titleFor(type), displayText(text));
}

void Notices::channelStarted(const ChannelInfo& info)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        trackedChannel = info.id;
    }
    view.clearBalloon();
}

void Notices::channelStopped(const ChannelInfo& info)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A stop of another channel leaves the tracked one and its balloon alone.
        if (!(info.id == trackedChannel)) return;
        trackedChannel = UniqueId();
    }
    view.clearBalloon();
}

void Notices::channelUpdated(const ChannelInfo& info, uint32_t mask)
{
    const std::string text = cut(plainOf(info.track.artist) + " " + plainOf(info.track.title), trackTextLimit);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Compared after the cut, so a change beyond 254 bytes is no new text. A new text updates
        // the tray tip even when the mask lacks noticeTrack.
        if (!(info.id == trackedChannel) || text == lastTrackText) return;
        lastTrackText = text;
    }
    const std::string name = plainOf(info.name);
    view.clearBalloon();
    view.setTrayTip(cut(text + " (" + name + ")", trayTipLimit));
    if (mask & noticeTrack) view.showBalloon(name, text);
}

int Notices::lastType() const
{
    std::lock_guard<std::mutex> guard(lock);
    return lastNoticeType;
}

UniqueId Notices::tracked() const
{
    std::lock_guard<std::mutex> guard(lock);
    return trackedChannel;
}
