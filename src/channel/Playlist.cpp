/*
 * Holds a list of URLs with titles, filled from a playlist document or from channels, and writes
 * it as PLS, M3U or ASX. The kind given at construction selects both the parser in read and the
 * writer in write. Parsers and addChannels alike go through addURL, which enforces the capacity
 * and keeps URLs and titles paired by index. playChannels runs the whole path: it builds a list of
 * channels, writes it to a local file and has the system open it.
 */
#include "channel/Playlist.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "channel/ChannelInfo.h"
#include "core/BufferStream.h"
#include "core/Exceptions.h"
#include "core/LocalFileStream.h"
#include "core/Log.h"
#include "core/SystemServices.h"
#include "core/Stream.h"
#include "formats/XmlDocument.h"

namespace {

constexpr int32_t asxCapacity = 65536;  // bytes of an ASX document taken in

// Everything the input gives until it ends or fails, at most capacity bytes.
int32_t readAll(Stream& in, char* buffer, int32_t capacity)
{
    // Reading single bytes keeps the count exact when the input fails: each byte counted has
    // arrived before the exception.
    int32_t length = 0;
    try {
        while (length < capacity && in.read(buffer + length, 1) == 1) ++length;
    } catch (StreamException&) {
        // The input ended; what arrived is the document.
    }
    return length;
}

}  // namespace

// A negative capacity becomes 0, a list that takes no entries.
Playlist::Playlist(Kind playlistKind, int32_t entryCapacity)
    : kind(playlistKind),
      capacity(entryCapacity > 0 ? entryCapacity : 0)
{
}

void Playlist::addURL(const char* url, const char* title)
{
    // Entries beyond the capacity are dropped without an error.
    if (count >= capacity) return;
    // Storage grows with the entries actually added, so a large capacity costs nothing up front.
    // Both lists are resized together because one index serves both.
    if (size_t(count) >= urls.size()) {
        urls.resize(size_t(count) + 1);
        titles.resize(size_t(count) + 1);
    }
    urls[count].set(url, StringKind::Plain);
    titles[count].set(title, StringKind::Plain);
    ++count;
}

FixedString Playlist::streamPath(const ChannelInfo& channel)
{
    char id[UniqueId::textCapacity];
    channel.id.toText(id, sizeof id);
    char path[FixedString::capacity + 1];
    std::snprintf(path, sizeof path, "/stream/%s.%s", id, getTypeExtension(channel.contentType));
    return FixedString(path, StringKind::Plain);
}

// The base URL must come without a trailing slash, since the path from streamPath starts with one.
void Playlist::addChannels(const char* baseURL, const ChannelInfo* channels, int32_t channelCount)
{
    for (int32_t i = 0; i < channelCount; ++i) {
        char url[FixedString::capacity + 1];
        // The temporary path lives until the end of this statement, long enough for its text to be
        // copied.
        std::snprintf(url, sizeof url, "%s%s", baseURL, streamPath(channels[i]).text());
        addURL(url, channels[i].name.text());
    }
}

// Adds to the entries already present; nothing is cleared first.
void Playlist::read(Stream& in)
{
    try {
        switch (kind) {
        case PLS: readPLS(in); break;
        case M3U: readM3U(in); break;
        case ASX: readASX(in); break;
        }
    } catch (StreamException&) {
        // A document that does not parse leaves the entries found so far.
    }
}

void Playlist::readPLS(Stream& in)
{
    char line[lineCapacity];
    bool ended = false;
    while (in.readLineToEnd(line, sizeof line, ended)) {
        // Matches the key's first four letters in either case and ignores its number, so
        // "File7=abc" adds "abc" and entries follow the order of the lines. Title and length lines
        // are passed over.
        if (strncasecmp(line, "file", 4) != 0) continue;
        const char* equals = strchr(line, '=');
        if (equals) addURL(equals + 1, "");
    }
}

void Playlist::readM3U(Stream& in)
{
    char line[lineCapacity];
    bool ended = false;
    // Lines starting with '#' are comments or directives, so titles given there are not taken.
    while (in.readLineToEnd(line, sizeof line, ended))
        if (line[0] != '#') addURL(line, "");
}

void Playlist::readASX(Stream& in)
{
    logDebugMessage("Reading ASX");
    // Taken in whole first, so that the end of the input (a closing connection)
    // is not mistaken for a broken document.
    auto text = std::make_unique_for_overwrite<char[]>(asxCapacity);  // only what arrived is read
    const int32_t length = readAll(in, text.get(), asxCapacity);
    XmlDocument document;
    document.readText(text.get(), size_t(length));  // a malformed document throws, and adds nothing
    XmlNode* root = document.root();
    if (!root) return;
    for (XmlNode* entry = root->child(); entry; entry = entry->sibling()) {
        // Only direct children of the root count as entries, and their names match in either case.
        if (strcasecmp(entry->getName(), "entry") != 0) continue;
        XmlNode* ref = entry->findElement("ref");
        // An entry without a "ref" element or without its "href" is left out.
        const char* href = ref ? ref->getAttr("href") : nullptr;
        if (href) addURL(href, "");
    }
}

void Playlist::write(Stream& out) const
{
    switch (kind) {
    case PLS: writePLS(out); break;
    case M3U: writeM3U(out); break;
    case ASX: writeASX(out); break;
    }
}

void Playlist::writePLS(Stream& out) const
{
    out.writeLine("[playlist]");
    out.writeLine("%s", "");
    out.writeLine("NumberOfEntries=%d", count);
    for (int32_t i = 0; i < count; ++i) {
        // Entries are numbered from 1 in the document, so index 0 becomes File1 and Title1.
        out.writeLine("File%d=%s", i + 1, urls[i].text());
        out.writeLine("Title%d=%s", i + 1, titles[i].text());
        // A length of -1 marks an entry of unknown duration, as a live stream is.
        out.writeLine("Length%d=-1", i + 1);
    }
    out.writeLine("Version=2");
}

void Playlist::writeM3U(Stream& out) const
{
    // This form writes plain URLs only; the titles are left out.
    for (int32_t i = 0; i < count; ++i) out.writeLine("%s", urls[i].text());
}

void Playlist::writeASX(Stream& out) const
{
    out.writeLine("<ASX Version=\"3.0\">");
    for (int32_t i = 0; i < count; ++i) {
        out.writeLine("<ENTRY>");
        out.writeLine("<REF href = \"%s\" />", urls[i].text());
        out.writeLine("</ENTRY>");
    }
    out.writeLine("</ASX>");
}

void Playlist::playChannels(SystemServices& sys, uint16_t port, const ChannelInfo* channels, int32_t channelCount)
{
    if (channelCount <= 0) return;

    char base[64];
    std::snprintf(base, sizeof base, "http://localhost:%d", int(port));

    // The first channel alone decides the format for the whole list: ASX for WMA or WMV, otherwise
    // PLS.
    ContentType first = channels[0].contentType;
    bool windowsMedia = first == ContentType::WMA || first == ContentType::WMV;
    // Beyond the id, ".asx" and the terminator take 5 of the 8 extra bytes.
    char fileName[UniqueId::textLength + 8];
    Kind fileKind = PLS;
    if (windowsMedia) {
        char id[UniqueId::textCapacity];
        channels[0].id.toText(id, sizeof id);
        std::snprintf(fileName, sizeof fileName, "%s.asx", id);
        fileKind = ASX;
    } else {
        std::snprintf(fileName, sizeof fileName, "play.pls");
    }

    // The capacity equals the number of channels, so addURL drops none.
    Playlist playlist(fileKind, channelCount);
    playlist.addChannels(base, channels, channelCount);
    {
        // The inner block destroys the file stream before the system is asked to open the file by
        // name.
        LocalFileStream file;
        file.openWrite(fileName);
        playlist.write(file);
    }
    sys.openFile(fileName);
}
