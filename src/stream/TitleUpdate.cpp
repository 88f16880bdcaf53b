#include "stream/TitleUpdate.h"

#include <array>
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

// The value of the argument called name (with its "="), found only at the
// start of an argument, so "title=" is never found inside "subtitle=".
char* findArgument(char* text, const char* name)
{
    size_t n = std::strlen(name);
    for (char* p = std::strchr(text, '?'); p; p = std::strchr(p + 1, '&'))
        if (std::strncmp(p + 1, name, n) == 0) return p + 1 + n;
    return nullptr;
}

// The song of an update: its own text or, without one, "artist - title" from
// the separate fields current clients send; false when it names none. The
// values must already end at their "&".
bool composeSong(const char* song, const char* artist, const char* title, char* out)
{
    if (song && song[0]) {
        copyText(out, TitleUpdate::capacity, song);
    } else if (artist && artist[0] && title && title[0]) {
        copyText(out, TitleUpdate::capacity, artist);
        append(out, "%20-%20");
        append(out, title);
    } else if (title && title[0]) {
        copyText(out, TitleUpdate::capacity, title);
    } else if (artist && artist[0]) {
        copyText(out, TitleUpdate::capacity, artist);
    } else {
        return false;
    }
    return true;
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
    // libshout in its Shoutcast mode sends the artist and title apart, no song.
    char* artist = song ? nullptr : findArgument(text, "artist=");
    char* title = song ? nullptr : findArgument(text, "title=");
    if (!pass || (!song && !artist && !title)) return false;

    // Each value ends at its "&".
    for (char* p = text; *p; ++p)
        if (*p == '&') *p = 0;

    // An empty password never grants anything. libshout escapes the value
    // ("e2e%2dpass"), older clients send it as it stands: either form counts.
    FixedString decodedPass(pass, StringKind::Url);
    decodedPass.recode(StringKind::Plain);
    if (!isBroadcastPassword(pass, password) && !isBroadcastPassword(decodedPass.text(), password)) return false;

    if (song)
        copyText(out.song, sizeof out.song, song);
    else if (!composeSong(nullptr, artist, title, out.song))
        return false;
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

    char* mode = findArgument(text, "mode=");
    char* song = findArgument(text, "song=");
    char* artist = findArgument(text, "artist=");
    char* title = findArgument(text, "title=");
    char* mount = findArgument(text, "mount=");
    for (char* p = text; *p; ++p)
        if (*p == '&') *p = 0;
    if (!mode || std::strcmp(mode, "updinfo") != 0) return false;
    if (!composeSong(song, artist, title, out.song)) return false;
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

void applyTitleUpdate(ChannelManager& cm, const TitleUpdate& update, const HostAddr& from)
{
    std::array<Channel*, ChannelManager::channelSlots> targets{};
    size_t count = 0;
    for (int32_t i = 0; i < ChannelManager::channelSlots; ++i) {
        Channel& ch = cm.channel(i);
        // An encoder sends its first title as soon as it is answered, while its
        // channel's thread may not have started reading yet.
        const ChannelStatus status = ch.getStatus();
        const SourceType source = ch.sourceType.load();
        const bool starting =
            status == ChannelStatus::WAIT && (source == SourceType::ICECAST || source == SourceType::SHOUTCAST);
        if (!ch.isInUse() || (status != ChannelStatus::BROADCAST && !starting) ||
            ch.readInfo([](const ChannelInfo& info) { return info.contentType; }) != ContentType::MP3)
            continue;
        if (update.hasMount && std::strcmp(ch.mountCopy().text(), update.mount) != 0) continue;
        targets[count++] = &ch;
    }
    if (!update.hasMount && count > 1 && from.isSet()) {
        size_t sameHost = 0;
        for (size_t i = 0; i < count; ++i)
            if (targets[i]->sourceHost().sameAddress(from)) targets[sameHost++] = targets[i];
        if (sameHost > 0) count = sameHost;
    }
    for (size_t i = 0; i < count; ++i) {
        Channel& ch = *targets[i];
        ch.updateInfo([&update](ChannelInfo& info) {
            info.track.title.set(update.song, StringKind::Url);
            if (update.hasUrl) info.track.contact.set(update.url, StringKind::Url);
        });
        logChannelMessage("Ch.%d %s update: %s", ch.index.load(), update.icecast ? "Icecast" : "Shoutcast",
                          update.song);
        ch.refreshInfo();
    }
}
