#include "stream/TitleUpdate.h"

#include <cstring>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "formats/QueryArgs.h"
#include "servent/RequestReply.h"

namespace {


// The value after the first occurrence of name, inside text itself.
char* findQueryValue(char* text, const char* name)
{
    const char* value = getQueryArg(text, name);
    return value ? text + (value - text) : nullptr;
}

}  // namespace

bool parseTitleUpdate(const char* path, const char* password, TitleUpdate& out)
{
    out = TitleUpdate{};
    char text[firstLineCapacity];
    copyText(text, sizeof text, path);

    char* pass = findQueryValue(text, "pass=");
    char* song = findQueryValue(text, "song=");
    char* mount = findQueryValue(text, "mount=");
    char* url = findQueryValue(text, "url=");
    if (!pass || !song) return false;

    // Each value ends at its "&".
    for (char* p = text; *p; ++p)
        if (*p == '&') *p = 0;

    // An empty password never grants anything.
    if (!password[0] || std::strcmp(pass, password) != 0) return false;

    copyText(out.song, sizeof out.song, song);
    if (mount) {
        out.hasMount = true;
        copyText(out.mount, sizeof out.mount, mount);
    }
    if (url && url[0]) {
        out.hasUrl = true;
        copyText(out.url, sizeof out.url, url);
    }
    return true;
}

void applyTitleUpdate(ChannelManager& cm, const TitleUpdate& update)
{
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        Channel& ch = cm.channel(i);
        if (!ch.isInUse() || ch.getStatus() != ChannelStatus::BROADCAST ||
            ch.readInfo([](const ChannelInfo& info) { return info.contentType; }) != ContentType::MP3)
            continue;
        if (update.hasMount && std::strcmp(ch.mountCopy().text(), update.mount) != 0) continue;
        ch.updateInfo([&update](ChannelInfo& info) {
            info.track.title.set(update.song, StringKind::Url);
            if (update.hasUrl) info.track.contact.set(update.url, StringKind::Url);
        });
        logChannelMessage("Ch.%d Shoutcast update: %s", ch.index.load(), update.song);
        ch.refreshInfo();
    }
}
