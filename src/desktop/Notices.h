#pragma once
// The rules for balloons: which notice types show one and under which title,
// and the track balloons, which follow the one channel that started last and
// never repeat a text.
//
// Texts reach the view as UTF-8 (the toolkit's encoding); the core's texts are
// converted from the kind they are stored in.

#include <cstdint>
#include <mutex>
#include <string>

#include "core/UniqueId.h"
#include "desktop/DesktopView.h"

class ChannelInfo;

// Bits of the notification mask and the notice types, which share their values.
enum NoticeBit : uint32_t {
    noticeUpgrade = 1,
    noticeNetworkMessage = 2,
    noticeBroadcaster = 4,
    noticeTrack = 8,
};

class Notices {
public:
    static constexpr int balloonMs = 10000;
    static constexpr size_t trayTipLimit = 127;
    static constexpr size_t trackTextLimit = 254;

    explicit Notices(DesktopView& view) : view(view) {}

    static const char* titleFor(int type);  // "" for a type without a title

    // A notice from the core; mask is the notification mask at that moment.
    void notify(int type, const char* text, uint32_t mask);
    void channelStarted(const ChannelInfo& info);
    void channelStopped(const ChannelInfo& info);
    void channelUpdated(const ChannelInfo& info, uint32_t mask);

    int lastType() const;
    UniqueId tracked() const;

private:
    DesktopView& view;
    mutable std::mutex lock;
    int lastNoticeType = 0;
    UniqueId trackedChannel;
    std::string lastTrackText;
};

// A core text in UTF-8: Shift_JIS (or text that is not valid UTF-8) is
// converted from CP932, escaped kinds are decoded first.
std::string displayText(const char* text);
