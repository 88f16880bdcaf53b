#include "stream/TitleUpdate.h"

#include <cstring>

#include "channel/Channel.h"
#include "channel/ChannelManager.h"
#include "core/Log.h"
#include "core/FixedString.h"
#include "core/TextUtil.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "formats/QueryArgs.h"
#include "servent/RequestReply.h"
#include "stream/EncoderIntake.h"

namespace {

// The value after the first occurrence of name, inside text itself.
char* findQueryValue(char* text, const char* name)
{
    const char* value = getQueryArg(text, name);
    return value ? text + (value - text) : nullptr;
}

// Appends text to out (of TitleUpdate::capacity), cut where it no longer fits.
void append(char* out, const char* text)
{
    size_t used = std::strlen(out);
    if (used + 1 >= TitleUpdate::capacity) return;
    copyText(out + used, TitleUpdate::capacity - used, text);
}

constexpr const char* icecastUpdateBody =
    "<?xml version=\"1.0\"?>\n<iceresponse><message>Metadata update successful</message>"
    "<return>1</return></iceresponse>\n";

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

bool parseMetadataUpdate(const char* path, TitleUpdate& out)
{
    out = TitleUpdate{};
    out.icecast = true;
    char text[firstLineCapacity];
    copyText(text, sizeof text, path);
    const char* query = std::strchr(text, '?');
    if (!query) return false;

    // Names are looked for after "&" or "?", so "title=" is never found inside "subtitle=".
    char* mode = nullptr;
    char* song = nullptr;
    char* artist = nullptr;
    char* title = nullptr;
    char* mount = nullptr;
    for (char* p = text + (query - text); *p; ++p) {
        if (*p != '?' && *p != '&') continue;
        *p = 0;
        char* name = p + 1;
        auto take = [name](const char* wanted, char*& value) {
            size_t n = std::strlen(wanted);
            if (std::strncmp(name, wanted, n) == 0 && !value) value = name + n;
        };
        take("mode=", mode);
        take("song=", song);
        take("artist=", artist);
        take("title=", title);
        take("mount=", mount);
    }
    if (!mode || std::strcmp(mode, "updinfo") != 0) return false;

    if (song && song[0]) {
        copyText(out.song, sizeof out.song, song);
    } else if (artist && artist[0] && title && title[0]) {
        copyText(out.song, sizeof out.song, artist);
        append(out.song, "%20-%20");
        append(out.song, title);
    } else if (title && title[0]) {
        copyText(out.song, sizeof out.song, title);
    } else if (artist && artist[0]) {
        copyText(out.song, sizeof out.song, artist);
    } else {
        return false;
    }
    if (mount) {
        // Clients escape the mount ("%2flive"); channels keep it as the encoder named it.
        FixedString decoded(mount, StringKind::Url);
        decoded.recode(StringKind::Plain);
        out.hasMount = true;
        copyText(out.mount, sizeof out.mount, decoded.text());
    }
    return true;
}

bool readBroadcastCredentials(HttpStream& request, const char* password)
{
    bool granted = false;
    while (request.readHeader()) {
        if (!request.lineHasHeader("Authorization")) continue;
        char user[64] = {};
        char given[64] = {};
        request.getBasicAuth(user, given);
        if (isBroadcastPassword(given, password)) granted = true;
    }
    return granted;
}

// Each answer goes out in one write: clients read one segment and hang up.
void answerShoutcastUpdate(HttpStream& out) { out.writeText("%s\r\n\r\n", httpStatusOk); }

void answerIcecastUpdate(HttpStream& out)
{
    out.writeText("%s\r\n%s %s\r\n%s %d\r\n\r\n%s", httpStatusOk, headerContentType, mimeXml, headerContentLength,
                  int(std::strlen(icecastUpdateBody)), icecastUpdateBody);
}

void applyTitleUpdate(ChannelManager& cm, const TitleUpdate& update)
{
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        Channel& ch = cm.channel(i);
        // An encoder sends its first title as soon as it is answered, while its
        // channel's thread may not have started reading yet.
        const ChannelStatus status = ch.getStatus();
        const bool starting = status == ChannelStatus::WAIT && ch.getRole() == ChannelRole::BROADCAST;
        if (!ch.isInUse() || (status != ChannelStatus::BROADCAST && !starting) ||
            ch.readInfo([](const ChannelInfo& info) { return info.contentType; }) != ContentType::MP3)
            continue;
        if (update.hasMount && std::strcmp(ch.mountCopy().text(), update.mount) != 0) continue;
        ch.updateInfo([&update](ChannelInfo& info) {
            info.track.title.set(update.song, StringKind::Url);
            if (update.hasUrl) info.track.contact.set(update.url, StringKind::Url);
        });
        logChannelMessage("Ch.%d %s update: %s", ch.index.load(), update.icecast ? "Icecast" : "Shoutcast",
                          update.song);
        ch.refreshInfo();
    }
}
