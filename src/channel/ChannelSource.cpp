#include "channel/ChannelSource.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <strings.h>

#include "channel/Channel.h"
#include "channel/ChannelAttempt.h"
#include "channel/ChannelContext.h"
#include "settings/ChannelSettings.h"
#include "channel/SourceHeader.h"
#include "core/Exceptions.h"
#include "core/LocalFileStream.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "core/ThreadRecord.h"
#include "core/Version.h"
#include "core/WrappedStream.h"
#include "formats/ChunkedStream.h"
#include "formats/HttpStream.h"
#include "formats/HttpVocabulary.h"
#include "settings/NodeSettings.h"
#include "settings/NodeState.h"
#include "core/Socket.h"

namespace {

// A playlist body ends where the server closes the connection. The socket
// reports that close as an error; the playlist readers (the XML one above all,
// which gives nothing for a document cut by an error) need it as the end.
class UntilPeerCloses : public WrappedStream {
public:
    explicit UntilPeerCloses(Stream& connection) : WrappedStream(&connection) {}

    int32_t read(void* dest, int32_t n) override
    {
        if (closed) return 0;
        try {
            return inner->read(dest, n);
        } catch (const SockException&) {
            closed = true;
            return 0;
        }
    }
    bool eof() override { return closed || inner->eof(); }

private:
    bool closed = false;
};

class DepthCount {
public:
    explicit DepthCount(int32_t& d) : depth(d) { ++depth; }
    ~DepthCount() { --depth; }
    DepthCount(const DepthCount&) = delete;
    DepthCount& operator=(const DepthCount&) = delete;

private:
    int32_t& depth;
};

bool startsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool valueHas(const char* value, const char* word) { return value && findNoCase(value, word) != nullptr; }

// Whether a URL leads off this machine; anything else is a local path.
bool isNetworkUrl(const char* text) { return startsWithNoCase(text, "http://") || startsWithNoCase(text, "mms://"); }

// Sets a flag for the length of a scope, however the scope ends.
class FlagScope {
public:
    FlagScope(bool& f, bool on) : flag(f), before(f) { flag = before || on; }
    ~FlagScope() { flag = before; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag;
    bool before;
};

[[noreturn]] void failNoSocket(int32_t index)
{
    char message[GeneralException::maxMessage + 1];
    std::snprintf(message, sizeof message, "Ch.%d cannot create socket", int(index));
    throw StreamException(message);
}

}  // namespace

int ChannelSource::threadMain(ThreadRecord* record)
{
    ThreadGuard<Channel> guard(record);
    Channel* ch = &guard.owner;
    logChannelMessage("Ch.%d started: %s", ch->index.load(), ch->sourceURL.text());
    ChannelSource(*ch).run();
    return 0;
}

void ChannelSource::run()
{
    // A redirect is followed on the next turn; an ended or failed source starts
    // over from sourceURL.
    FixedString url;
    while (threadActive()) {
        if (url.isEmpty()) url = ch.sourceURL;
        url = fetch(url.text());
    }
}

bool ChannelSource::threadActive() const { return ch.thread.active.load(std::memory_order_relaxed); }

FixedString ChannelSource::fetch(const char* requested)
{
    // A copy: the caller may pass the text this call's result will replace.
    const FixedString url(requested ? requested : "", StringKind::Plain);
    const int32_t n = ch.index;
    const uint32_t started = ch.context->sys.getTime();
    bool failed = false;
    FixedString next;
    LocalFileStream file;  // outlives the guard, which closes it through input
    std::optional<ChunkedStream> chunks;  // the same, for a body sent in chunks
    {
        ChannelAttempt connections(ch);
        try {
            logChannelMessage("Fetch URL=%s", url.text());
            const char* text = url.text();
            SourceProtocol protocol = SourceProtocol::FILE;
            if (startsWithNoCase(text, "http://")) {
                protocol = SourceProtocol::HTTP;
                text += 7;
            } else if (startsWithNoCase(text, "mms://")) {
                protocol = SourceProtocol::MMS;
                text += 6;
            } else if (startsWithNoCase(text, "file://")) {
                text += 7;
            }
            // A server may name anything in its playlist; it must not make this
            // node read and broadcast its own files (the settings file holds passwords).
            if (protocol == SourceProtocol::FILE && inNetworkPlaylist)
                throw StreamException("Local file named by a network playlist");
            ch.updateInfo([protocol](ChannelInfo& info) { info.sourceProtocol = protocol; });
            ch.setStatus(ChannelStatus::CONNECT);

            Opened opened;
            Stream* source;
            if (protocol == SourceProtocol::FILE) {
                opened = openFile(text, file);
                source = &file;
            } else {
                opened = openHttp(text);
                source = ch.sock.get();
                // HTTP/1.1 servers may send the body in chunks; the readers get its bytes alone.
                if (opened.chunked) source = &chunks.emplace(source);
            }

            // Only a server names a redirect target, and it may only send this node elsewhere on the network.
            if (!opened.redirect.isEmpty() && !isNetworkUrl(opened.redirect.text())) {
                logErrorMessage("Ch.%d redirect to a local file refused: %s", n, opened.redirect.text());
                opened.redirect.clear();
            }

            if (opened.moved && !opened.redirect.isEmpty()) {
                logChannelMessage("Ch.%d redirect: %s", n, opened.redirect.text());
            } else if (opened.isPlaylist) {
                FlagScope fromNetwork(inNetworkPlaylist, protocol != SourceProtocol::FILE);
                followPlaylist(opened.playlistKind, *source);
            } else {
                readStream(*source);
            }
            next = opened.redirect;
        } catch (const GeneralException& e) {
            ch.setStatus(ChannelStatus::ERROR);
            logErrorMessage("Ch.%d error: %s", n, e.what());
            ch.context->sys.sleep(failurePause);
            next.clear();
            failed = true;
        }
    }
    ch.setStatus(ChannelStatus::CLOSE);
    // Without this a source that ends at once (an empty playlist, a tiny file)
    // is fetched again and again as fast as the machine allows.
    if (!failed && next.isEmpty() && threadActive() && ch.context->sys.getTime() - started < shortRunSeconds)
        ch.context->sys.sleep(failurePause);
    return next;
}

ChannelSource::Opened ChannelSource::openHttp(const char* address)
{
    // Windows Media is only ever read by the MMS reader.
    ch.updateInfo([](ChannelInfo& info) {
        if (info.contentType == ContentType::WMA || info.contentType == ContentType::WMV)
            info.sourceProtocol = SourceProtocol::MMS;
    });

    logChannelMessage("Channel source is HTTP");
    std::unique_ptr<Socket> socket = ch.context->sys.createSocket();
    if (!socket) failNoSocket(ch.index);

    char hostText[FixedString::capacity + 1];
    const char* slash = std::strchr(address, '/');
    size_t hostLength = slash ? size_t(slash - address) : std::strlen(address);
    if (hostLength > sizeof hostText - 1) hostLength = sizeof hostText - 1;
    std::memcpy(hostText, address, hostLength);
    hostText[hostLength] = 0;
    const char* path = slash ? slash + 1 : "";

    logChannelMessage("Fetch Host=%s", hostText);
    if (*path) logChannelMessage("Fetch Dir=%s", path);

    HostAddr target;
    target.fromName(hostText, defaultHttpPort);
    // Address 0 would reach this machine itself on Linux, not fail.
    if (!target.isUsable(ch.context->settings.proxyResolvesNames())) throw SockException("Can`t resolve host");
    socket->open(target);
    socket->connect();
    Socket* connection = socket.get();
    ch.setSocket(std::move(socket));

    const bool mms = ch.readInfo([](const ChannelInfo& info) { return info.sourceProtocol == SourceProtocol::MMS; });
    sendRequest(*connection, hostText, path, mms);

    HttpStream http(connection);
    int32_t status = http.readStatusCode();
    if (status != 200 && status != 302) {
        logErrorMessage("HTTP response: %s", http.line);
        throw StreamException("Bad HTTP connect");
    }
    Opened opened;
    opened.moved = status == 302;
    applyHeaders(http, opened);
    return opened;
}

void ChannelSource::sendRequest(Stream& out, const char* hostText, const char* path, bool mms)
{
    out.writeLine("GET /%s HTTP/1.1", path);
    out.writeLine("%s %s", headerHost, hostText);
    out.writeLine("%s %s", headerConnection, "close");
    out.writeLine("%s %s", headerAccept, "*/*");
    if (mms) {
        out.writeLine("%s %s", headerUserAgent, mmsAgent);
        out.writeLine("%s", "Pragma: no-cache,rate=1.000000,request-context=2");
        out.writeLine("%s", "Pragma: xPlayStrm=1");
    } else {
        out.writeLine("%s %s", headerUserAgent, velmorayAgent);
        out.writeLine("%s", "icy-metadata:1");
    }
    out.writeLine("%s", "");
}

void ChannelSource::applyHeaders(HttpStream& http, Opened& opened)
{
    while (http.readHeader()) {
        logChannelMessage("Fetch HTTP: %s", http.line);

        ch.updateInfo([&http](ChannelInfo& info) {
            // Values given when the channel was made win over the server's.
            const FixedString name = info.name;
            const FixedString genre = info.genre;
            const FixedString url = info.url;
            readSourceHeader(http, info);
            if (!name.isEmpty()) info.name = name;
            if (!genre.isEmpty()) info.genre = genre;
            if (!url.isEmpty()) info.url = url;
        });

        const char* value = http.headerValue();
        if (http.lineHasHeader("icy-metaint")) {
            ch.icyMetaInterval = http.headerInt();
        } else if (http.lineHasHeader("transfer-encoding")) {
            opened.chunked = valueHas(value, "chunked");
        } else if (http.lineHasHeader("Location:")) {
            opened.redirect.set(value ? value : "", StringKind::Plain);
        } else if (http.lineHasHeader("content-type")) {
            if (valueHas(value, mimePls)) {
                opened.isPlaylist = true;
                opened.playlistKind = Playlist::PLS;
            } else if (valueHas(value, mimeM3u) || valueHas(value, mimeXM3u) || valueHas(value, mimeText)) {
                opened.isPlaylist = true;
                opened.playlistKind = Playlist::M3U;
            } else if (valueHas(value, mimeAsx)) {
                opened.isPlaylist = true;
                opened.playlistKind = Playlist::ASX;
            } else if (valueHas(value, mimeMmsFramed)) {
                ch.updateInfo([](ChannelInfo& info) { info.sourceProtocol = SourceProtocol::MMS; });
            }
        }
    }
}

ChannelSource::Opened ChannelSource::openFile(const char* path, LocalFileStream& file)
{
    logChannelMessage("Channel source is FILE");
    // A directory or a device opens like a file, but is no stream to broadcast.
    file.openReadRegular(path);
    // The settings file holds the node's passwords: whoever names it, it is not broadcast.
    if (ch.context->isSettingsFile(file)) {
        file.close();
        throw StreamException("The settings file is never broadcast");
    }
    if (ch.readInfo([](const ChannelInfo& info) { return info.bitrate; }) != 0) ch.paceReads = true;

    const char* dot = std::strrchr(path, '.');
    Opened opened;
    ContentType type = getTypeFromName(dot ? dot + 1 : "");
    if (type == ContentType::PLS) {
        // Either playlist extension: only the lines that are URLs lead anywhere.
        opened.isPlaylist = true;
        opened.playlistKind = Playlist::M3U;
    } else if (type == ContentType::ASX) {
        opened.isPlaylist = true;
        opened.playlistKind = Playlist::ASX;
    } else {
        ch.updateInfo([type](ChannelInfo& info) { info.contentType = type; });
    }
    return opened;
}

void ChannelSource::followPlaylist(Playlist::Kind kind, Stream& from)
{
    // A playlist naming itself, directly or through others, would otherwise
    // nest without end.
    if (depth >= maxPlaylistDepth) throw StreamException("Playlist nested too deep");

    logChannelMessage("Ch.%d is Playlist", ch.index.load());
    auto list = std::make_unique<Playlist>(kind, Playlist::sourceCapacity);
    UntilPeerCloses body(from);
    list->read(body);
    from.close();
    ch.setSocket(nullptr);
    logChannelMessage("Playlist: %d URLs", list->count);

    DepthCount nested(depth);
    playEntries(*list);
}

void ChannelSource::playEntries(Playlist& list)
{
    int32_t entry = 0;
    FixedString target;
    while (threadActive() && list.count > 0) {
        FixedString url;
        if (target.isEmpty()) {
            url = list.urls[size_t(entry)];
            entry = (entry + 1) % list.count;
        } else {
            url = target;
        }
        target = fetch(url.text());
    }
}

void ChannelSource::readStream(Stream& from)
{
    ChannelContext& cm = *ch.context;
    const HostAddr own = cm.state.ownHost();
    const UniqueId broadcastID = cm.channelSettings.broadcastID;
    ch.updateInfo([&](ChannelInfo& info) {
        if (info.id.isNonZero()) return;
        // The same name and bitrate fetched on this node keep the same identifier.
        info.id = broadcastID;
        info.id.mixIn(&own, info.name.text(), nullptr, info.bitrate);
    });
    ch.setInput(&from);
    ch.setStatus(ChannelStatus::BROADCAST);
    ch.runReader();
    ch.closeInput();
}
