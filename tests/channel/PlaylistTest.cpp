/*
 * Checks how playlists are built from channels, written as PLS, M3U and ASX text, read back from
 * such text, and handed to the desktop as a file to play. The writing and reading tests stay in
 * memory: a TextStream either collects the output or supplies the input, and readAs turns a text
 * into the list of URLs found in it. The play tests run the real file writing inside a temporary
 * working directory, then compare the file's bytes and the shell calls recorded by the fake
 * services. Expected texts are spelled out in full, so line ends, field order and letter case are
 * all part of what is checked.
 */
#include "channel/Playlist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "channel/ChannelInfo.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Stream.h"
#include "settings/NodeSettings.h"
#include "support/FakeServices.h"

namespace {

// Collects what is written; reads back a text, optionally failing once it is used up.
class TextStream : public Stream {
public:
    // With failAtEnd set, a read past the end throws as a lost connection would; otherwise it
    // returns 0.
    explicit TextStream(std::string content = "", bool failAtEnd = false) : text(std::move(content)), fail(failAtEnd)
    {
    }
    int32_t read(void* dest, int32_t n) override
    {
        // A read is all or nothing: when fewer than n bytes are left, none are copied and pos
        // stays put. With 3 bytes left, a read of 4 yields nothing, while three reads of 1 yield
        // them all.
        if (pos + size_t(n) > text.size()) {
            if (fail) throw SockException("Closed on read");
            return 0;
        }
        std::memcpy(dest, text.data() + pos, size_t(n));
        pos += size_t(n);
        return n;
    }
    void write(const void* src, int32_t n) override { text.append(static_cast<const char*>(src), size_t(n)); }
    // True as soon as the last byte is taken, with failAtEnd too, so a reader that asks first can
    // stop before the throwing read.
    bool eof() override { return pos >= text.size(); }

    std::string text;
    size_t pos = 0;
    bool fail;
};

// Sets just the three fields these tests look at: the name becomes the title, while the identifier
// and content type make up the stream path.
ChannelInfo channel(const char* name, ContentType type, const char* idText)
{
    ChannelInfo info;
    info.name.set(name);
    info.contentType = type;
    info.id.fromText(idText);
    return info;
}

const char* const idA = "0123456789ABCDEF0123456789ABCDEF";
const char* const idB = "FEDCBA9876543210FEDCBA9876543210";

// Goes by count and not by the capacity, so slots that were never filled don't show up in the
// comparison.
std::vector<std::string> urlsOf(const Playlist& list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.count; ++i) out.push_back(list.urls[i].text());
    return out;
}

// Nothing is caught here, so an exception escaping Playlist::read fails the calling test. That is
// how the failAtEnd cases show that read deals with the error itself.
std::vector<std::string> readAs(Playlist::Kind kind, const std::string& text, bool failAtEnd = false)
{
    Playlist list(kind, Playlist::sourceCapacity);
    TextStream in(text, failAtEnd);
    list.read(in);
    // Reading takes URLs only: titles stay empty even where the text has some, such as Title1=One
    // in the PLS test.
    for (int32_t i = 0; i < list.count; ++i) EXPECT_STREQ(list.titles[i].text(), "");
    return urlsOf(list);
}

TEST(PlaylistTest, StreamPathNamesIdentifierAndExtension)
{
    EXPECT_STREQ(Playlist::streamPath(channel("a", ContentType::MP3, idA)).text(),
                 "/stream/0123456789ABCDEF0123456789ABCDEF.mp3");
    // MPG gets the general extension .stream, unlike MP3, OGG and WMV, which show up under their
    // own names in these tests.
    EXPECT_STREQ(Playlist::streamPath(channel("a", ContentType::MPG, idB)).text(),
                 "/stream/FEDCBA9876543210FEDCBA9876543210.stream");
}

TEST(PlaylistTest, WritesEachKind)
{
    ChannelInfo channels[] = {channel("Jazz FM", ContentType::MP3, idA), channel("Talk", ContentType::OGG, idB)};
    // No slash at the end: the stream path appended to it starts with one.
    const char* base = "http://localhost:7144";

    Playlist pls(Playlist::PLS, 2);
    pls.addChannels(base, channels, 2);
    TextStream plsOut;
    pls.write(plsOut);
    EXPECT_EQ(plsOut.text,
              "[playlist]\r\n"
              "\r\n"
              "NumberOfEntries=2\r\n"
              "File1=http://localhost:7144/stream/0123456789ABCDEF0123456789ABCDEF.mp3\r\n"
              "Title1=Jazz FM\r\n"
              "Length1=-1\r\n"
              "File2=http://localhost:7144/stream/FEDCBA9876543210FEDCBA9876543210.ogg\r\n"
              "Title2=Talk\r\n"
              "Length2=-1\r\n"
              "Version=2\r\n");

    // M3U output is bare URLs, so the channel names do not appear in it.
    Playlist m3u(Playlist::M3U, 2);
    m3u.addChannels(base, channels, 2);
    TextStream m3uOut;
    m3u.write(m3uOut);
    EXPECT_EQ(m3uOut.text,
              "http://localhost:7144/stream/0123456789ABCDEF0123456789ABCDEF.mp3\r\n"
              "http://localhost:7144/stream/FEDCBA9876543210FEDCBA9876543210.ogg\r\n");

    Playlist asx(Playlist::ASX, 2);
    asx.addChannels(base, channels, 2);
    TextStream asxOut;
    asx.write(asxOut);
    EXPECT_EQ(asxOut.text,
              "<ASX Version=\"3.0\">\r\n"
              "<ENTRY>\r\n"
              "<REF href = \"http://localhost:7144/stream/0123456789ABCDEF0123456789ABCDEF.mp3\" />\r\n"
              "</ENTRY>\r\n"
              "<ENTRY>\r\n"
              "<REF href = \"http://localhost:7144/stream/FEDCBA9876543210FEDCBA9876543210.ogg\" />\r\n"
              "</ENTRY>\r\n"
              "</ASX>\r\n");
}

TEST(PlaylistTest, TextsThatLookLikeFormatsAreWrittenAsTheyAre)
{
    // The name and the base address both hold printf conversions. Used as a format string, either
    // would pull in arguments that don't exist; they must come out character for character.
    ChannelInfo odd = channel("100%s %n %d", ContentType::MP3, idA);
    Playlist pls(Playlist::PLS, 1);
    pls.addChannels("http://h:1/%x", &odd, 1);
    TextStream out;
    pls.write(out);
    EXPECT_NE(out.text.find("File1=http://h:1/%x/stream/"), std::string::npos);
    EXPECT_NE(out.text.find("Title1=100%s %n %d\r\n"), std::string::npos);
}

TEST(PlaylistTest, CapacityIsFixedWhenMade)
{
    std::string lines;
    for (int i = 0; i < 1005; ++i) lines += "http://host/" + std::to_string(i) + "\n";
    // Of the lines numbered 0 to 1004 the first 1000 are kept and the last five dropped, so the
    // final entry is number 999.
    std::vector<std::string> urls = readAs(Playlist::M3U, lines);
    ASSERT_EQ(urls.size(), 1000u);
    EXPECT_EQ(urls.back(), "http://host/999");

    ChannelInfo three[] = {channel("a", ContentType::MP3, idA), channel("b", ContentType::MP3, idA),
                           channel("c", ContentType::MP3, idA)};
    Playlist small(Playlist::PLS, 2);
    // Three channels offered to a list made for two: the third is left out without an error, and
    // the order stays.
    small.addChannels("http://x", three, 3);
    EXPECT_EQ(small.count, 2);
    EXPECT_STREQ(small.titles[1].text(), "b");
}

TEST(PlaylistTest, ReadsPls)
{
    // Keys match in any letter case, and the value starts after the first equals sign, so the one
    // in ?a=b stays in the URL. File4 has no value and gives no entry, which leaves four from five
    // File lines; the last counts even without a line end.
    EXPECT_EQ(readAs(Playlist::PLS,
                     "[playlist]\r\n"
                     "NumberOfEntries=4\r\n"
                     "File1=http://one/\r\n"
                     "Title1=One\r\n"
                     "FILE2=http://two/?a=b\r\n"
                     "file3=http://three/\n"
                     "File4\r\n"
                     "Length1=-1\r\n"
                     "Version=2\r\n"
                     "File5=http://last/no-line-end"),
              (std::vector<std::string>{"http://one/", "http://two/?a=b", "http://three/", "http://last/no-line-end"}));
}

TEST(PlaylistTest, ReadsM3u)
{
    // Lines starting with # are skipped, but a blank line between others becomes an empty entry,
    // and a local path is taken just like a URL.
    EXPECT_EQ(readAs(Playlist::M3U,
                     "#EXTM3U\n"
                     "#EXTINF:-1,Station\n"
                     "http://a/stream\r\n"
                     "\n"
                     "/local/file.mp3\n"
                     "http://b/stream"),
              (std::vector<std::string>{"http://a/stream", "", "/local/file.mp3", "http://b/stream"}));
    EXPECT_EQ(readAs(Playlist::M3U, "http://a/\n"), (std::vector<std::string>{"http://a/"}))
        << "the end of the text is no blank line";
    EXPECT_EQ(readAs(Playlist::M3U, ""), std::vector<std::string>{});
}

TEST(PlaylistTest, ReadsAsxEntries)
{
    FakeServices fake;
    // Each entry gives at most one URL, from the first ref inside it at whatever depth: the nested
    // one wins over second-ref. An entry whose ref has no href gives none, and neither does a ref
    // outside an entry. Tag and attribute names match in any letter case.
    EXPECT_EQ(readAs(Playlist::ASX,
                     "<ASX version=\"3.0\">"
                     "<Title>ignored</Title>"
                     "<Entry><Ref href=\"http://first/\" /></Entry>"
                     "<ENTRY><ref /></ENTRY>"
                     "<entry><param name=\"x\"><REF HREF=\"http://nested/\"/></param><ref href=\"http://second-ref/\"/>"
                     "</entry>"
                     "<ref href=\"http://outside-entry/\"/>"
                     "</ASX>"),
              (std::vector<std::string>{"http://first/", "http://nested/"}));
    // The entry comes before the stray end tag, yet it is not kept: the document counts as a whole
    // or not at all.
    EXPECT_EQ(readAs(Playlist::ASX, "<ASX><Entry><Ref href=\"http://x/\"/></Entry></ASX></ASX>"),
              std::vector<std::string>{})
        << "a document that does not parse gives no entries";
    EXPECT_EQ(readAs(Playlist::ASX, "not xml at all"), std::vector<std::string>{});
}

TEST(PlaylistTest, InputThatEndsWithAnErrorKeepsWhatArrived)
{
    // A connection that closes after the body, without a last line end.
    EXPECT_EQ(readAs(Playlist::M3U, "http://a/\nhttp://b/\nhttp://c", true),
              (std::vector<std::string>{"http://a/", "http://b/", "http://c"}));
    EXPECT_EQ(readAs(Playlist::PLS, "File1=http://a/\nFile2=http://b", true),
              (std::vector<std::string>{"http://a/", "http://b"}));
    FakeServices fake;
    // The XML is complete before the input fails, so the error costs nothing.
    EXPECT_EQ(readAs(Playlist::ASX, "<ASX><ENTRY><REF href=\"http://a/\"/></ENTRY></ASX>\r\n", true),
              (std::vector<std::string>{"http://a/"}));
    // Tolerating a failed input does not extend to bad XML: the extra end tag still empties the
    // result.
    EXPECT_EQ(readAs(Playlist::ASX, "<ASX><ENTRY><REF href=\"http://a/\"/></ENTRY></ASX></ASX>", true),
              std::vector<std::string>{});
}

TEST(PlaylistTest, LongLinesAreCut)
{
    std::vector<std::string> urls = readAs(Playlist::M3U, std::string(300, 'u') + "\n");
    ASSERT_EQ(urls.size(), 2u) << "a line past the buffer continues as the next";
    // The 300 characters are split as 254 and 46, so none are lost at the cut.
    EXPECT_EQ(urls[0].size(), 254u);
    EXPECT_EQ(urls[1], std::string(46, 'u'));
}

// The play action writes into the working directory; each test gets its own.
class PlayChannelsTest : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so tests of this fixture must not run at
    // the same time in one process. The checks are EXPECT because the ASSERT macros return from
    // the function, which a constructor does not allow.
    PlayChannelsTest()
    {
        char cwd[PATH_MAX];
        EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous = cwd;
        char pattern[] = "/tmp/velmoray-playlist-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name only
        // after this call.
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        EXPECT_EQ(chdir(dir.c_str()), 0);
        servents.serverPort = 7150;
    }
    ~PlayChannelsTest() override
    {
        // Goes back first, so that the process is not left standing in a directory that has been
        // removed.
        EXPECT_EQ(chdir(previous.c_str()), 0);
        std::filesystem::remove_all(dir);
    }

    std::string fileText(const std::string& name)
    {
        // Opened in binary mode under the full path, so the \r\n line ends are compared as
        // written. A missing file fails the check with its name and then reads as empty text.
        std::ifstream in(dir + "/" + name, std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Plays as the node does: on its services, with its server port.
    void play(const ChannelInfo* channels, int32_t count) { Playlist::playChannels(fake, servents.serverPort, channels, count); }

    FakeServices fake;
    // Built from fake, so it has to be declared after it: members are constructed in the order of
    // declaration.
    NodeSettings servents{fake};
    std::string previous;
    std::string dir;
};

TEST_F(PlayChannelsTest, TwoMp3ChannelsGoToPlayPls)
{
    ChannelInfo channels[] = {channel("One", ContentType::MP3, idA), channel("Two", ContentType::MP3, idB)};
    play(channels, 2);
    EXPECT_EQ(fileText("play.pls"),
              "[playlist]\r\n"
              "\r\n"
              "NumberOfEntries=2\r\n"
              "File1=http://localhost:7150/stream/0123456789ABCDEF0123456789ABCDEF.mp3\r\n"
              "Title1=One\r\n"
              "Length1=-1\r\n"
              "File2=http://localhost:7150/stream/FEDCBA9876543210FEDCBA9876543210.mp3\r\n"
              "Title2=Two\r\n"
              "Length2=-1\r\n"
              "Version=2\r\n");
    // One call for the whole list, not one per channel, naming the file relative to the working
    // directory.
    EXPECT_EQ(fake.shellCalls(), std::vector<std::string>{"file:play.pls"});

    // A second play overwrites the file.
    play(channels + 1, 1);
    EXPECT_NE(fileText("play.pls").find("NumberOfEntries=1\r\n"), std::string::npos);
}

TEST_F(PlayChannelsTest, WindowsMediaFirstGivesAnAsxNamedByTheIdentifier)
{
    // The first channel decides: its WMV type selects ASX and its identifier names the file. The
    // MP3 channel after it goes into the same file as a second entry.
    ChannelInfo channels[] = {channel("Video", ContentType::WMV, idB), channel("Audio", ContentType::MP3, idA)};
    play(channels, 2);
    std::string name = std::string(idB) + ".asx";
    EXPECT_EQ(fileText(name),
              "<ASX Version=\"3.0\">\r\n"
              "<ENTRY>\r\n"
              "<REF href = \"http://localhost:7150/stream/FEDCBA9876543210FEDCBA9876543210.wmv\" />\r\n"
              "</ENTRY>\r\n"
              "<ENTRY>\r\n"
              "<REF href = \"http://localhost:7150/stream/0123456789ABCDEF0123456789ABCDEF.mp3\" />\r\n"
              "</ENTRY>\r\n"
              "</ASX>\r\n");
    EXPECT_EQ(fake.shellCalls(), std::vector<std::string>{"file:" + name});
    EXPECT_FALSE(std::filesystem::exists(dir + "/play.pls"));
}

TEST_F(PlayChannelsTest, EmptyListDoesNothing)
{
    // With a null pointer there is no first channel to choose the format from, so the count has to
    // be looked at before any element is.
    play(nullptr, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_TRUE(fake.shellCalls().empty());
}

}  // namespace
