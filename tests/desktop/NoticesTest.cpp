#include <gtest/gtest.h>

#include "channel/ChannelInfo.h"
#include "desktop/Notices.h"
#include "desktop/RecordingView.h"

namespace {

using Calls = std::vector<std::string>;

ChannelInfo channelNamed(uint8_t n, const char* name, const char* artist, const char* title)
{
    ChannelInfo info;
    info.id.id[0] = n;
    info.name.set(name);
    info.track.artist.set(artist);
    info.track.title.set(title);
    return info;
}

TEST(Notices, EachTypeHasItsTitleAndShowsOnlyWhenItsBitIsSet)
{
    RecordingView view;
    Notices notices(view);
    notices.notify(noticeNetworkMessage, "hello", 0xFFFF);
    notices.notify(noticeBroadcaster, "from the DJ", 0xFFFF);
    notices.notify(noticeUpgrade, "new version", 0xFFFF);
    notices.notify(16, "other", 0xFFFF);
    EXPECT_EQ(view.takeCalls(), (Calls{"icon:normal", "balloon:Message from Velmoray:|hello", "icon:normal",
                                       "balloon:Message from broadcaster:|from the DJ", "icon:upgrade",
                                       "balloon:Upgrade alert|new version", "icon:normal", "balloon:|other"}));
    notices.notify(noticeBroadcaster, "muted", 0xFFFF & ~uint32_t(noticeBroadcaster));
    EXPECT_TRUE(view.takeCalls().empty());
    EXPECT_EQ(notices.lastType(), int(noticeBroadcaster));
}

TEST(Notices, ShiftJisTextIsShownAsUtf8)
{
    RecordingView view;
    Notices notices(view);
    notices.notify(noticeNetworkMessage, "\x83\x60\x83\x83\x83\x93\x83\x6c\x83\x8b", 0xFFFF);  // チャンネル
    EXPECT_EQ(view.takeCalls().back(), "balloon:Message from Velmoray:|チャンネル");
}

TEST(Notices, TrackBalloonsFollowTheLastStartedChannelAndNeverRepeat)
{
    RecordingView view;
    Notices notices(view);
    const ChannelInfo first = channelNamed(1, "First FM", "Artist", "Song");
    const ChannelInfo second = channelNamed(2, "Second FM", "Other", "Tune");
    notices.channelStarted(first);
    notices.channelStarted(second);
    view.takeCalls();

    notices.channelUpdated(first, 0xFFFF);  // not the tracked channel
    EXPECT_TRUE(view.takeCalls().empty());
    notices.channelUpdated(second, 0xFFFF);
    EXPECT_EQ(view.takeCalls(), (Calls{"clear", "tip:Other Tune (Second FM)", "balloon:Second FM|Other Tune"}));
    notices.channelUpdated(second, 0xFFFF);  // same artist and title
    EXPECT_TRUE(view.takeCalls().empty());

    // With the track bit off the tip still follows the track.
    ChannelInfo next = second;
    next.track.title.set("Next");
    notices.channelUpdated(next, 0xFFFF & ~uint32_t(noticeTrack));
    EXPECT_EQ(view.takeCalls(), (Calls{"clear", "tip:Other Next (Second FM)"}));

    notices.channelStopped(first);  // not tracked: nothing
    EXPECT_TRUE(view.takeCalls().empty());
    notices.channelStopped(second);
    EXPECT_EQ(view.takeCalls(), (Calls{"clear"}));
    EXPECT_FALSE(notices.tracked().isNonZero());
}

TEST(Notices, TheTrayTipIsCutTo127Bytes)
{
    RecordingView view;
    Notices notices(view);
    ChannelInfo info = channelNamed(3, std::string(100, 'n').c_str(), std::string(100, 'a').c_str(), "t");
    notices.channelStarted(info);
    notices.channelUpdated(info, 0);
    const Calls calls = view.takeCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].size(), std::string("tip:").size() + Notices::trayTipLimit);
}

}  // namespace
