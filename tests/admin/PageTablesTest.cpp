// The cells and rows every admin page draws its tables with, rendered into
// memory on their own.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/HtmlWriter.h"
#include "admin/PageTables.h"
#include "channel/ChannelInfo.h"
#include "core/BufferStream.h"

namespace {

// Every element the writer opens must be closed again.
std::string render(const std::function<void(HtmlWriter&)>& write)
{
    // 64 KiB of zeroed memory, far more than one cell takes. Only the part up to the stream
    // position is returned.
    std::vector<uint8_t> buffer(64 << 10);
    BufferStream out(buffer.data(), int32_t(buffer.size()));
    HtmlWriter page("cells", out);
    write(page);
    // Checked after each rendering, so the tests below need not look for closing tags themselves.
    EXPECT_EQ(page.openDepth(), 0) << "unclosed elements";
    return std::string(reinterpret_cast<const char*>(buffer.data()), size_t(out.pos));
}

TEST(PageTablesTest, ChannelCellShowsWhatTheChannelHasAndTheLinksAsked)
{
    ChannelInfo info;
    info.name.set("Plain");
    info.id.fromText("0123456789ABCDEF0123456789ABCDEF");
    char id[UniqueId::textCapacity];
    // The links carry the ID in its text form, so the expected strings are put together from the
    // same conversion.
    info.id.toText(id, sizeof id);
    const std::string ids = id;
    auto cellOf = [&](const ChannelInfo& i, const ChannelCellOptions& o) {
        return render([&](HtmlWriter& page) { writeChannelCell(page, i, o); });
    };

    ChannelCellOptions listed;
    // All four links are asked for, yet a link appears only if the channel has something to point
    // to.
    listed.play = listed.contact = listed.relay = listed.info = true;
    std::string bare = cellOf(info, listed);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Without a description or track the small-font elements are still written, but empty.
    EXPECT_EQ(bare.rfind("<td align=\"left\"><b>Plain</b><font size=\"-1\"></font><font size=\"-1\"><br><b>", 0), 0u);
    EXPECT_NE(bare.find("<a href=\"/pls/" + ids + "\" >Play</a></b> - <b><a href=\"/admin?cmd=relay&id=" + ids +
                        "\" >Relay</a></b> - <b><a href=\"/admin?page=chaninfo&id=" + ids + "&relay=0\" >Info</a>"),
              std::string::npos);
    // The address is empty, so no contact link appears even though it was asked for. Bump belongs
    // to relayed channels only.
    EXPECT_EQ(bare.find("WWW"), std::string::npos);
    EXPECT_EQ(bare.find("Bump"), std::string::npos);

    info.desc.set("Talk");
    // Only the artist is set, so the dash of the track line is followed by nothing.
    info.track.artist.set("Someone");
    info.url.set("http://radio.example/a?b=c&d");
    std::string full = cellOf(info, listed);
    EXPECT_NE(full.find("<font size=\"-1\"><br><font size=\"2\">Talk</font><font size=\"2\"><br>(Someone - )</font></font>"),
              std::string::npos);
    // The address travels URL-encoded, so the redirect hands it back whole.
    EXPECT_NE(full.find("<a href=\"/admin?cmd=redirect&url=http%3A%2F%2Fradio%2Eexample%2Fa%3Fb%3Dc%26d\" "
                        "target=\"_blank\">WWW</a>"),
              std::string::npos);

    info.url.set("mailto:dj@radio.example");
    std::string mail = cellOf(info, listed);
    EXPECT_NE(mail.find("<a href=\"mailto&#x3A;dj&#x40;radio&#x2E;example\" >MAIL</a>"), std::string::npos);

    ChannelCellOptions mine = listed;
    // Swaps the Relay link for Bump, Keep and Stop, and turns the relay=0 of the Info link into
    // relay=1.
    mine.relayed = true;
    std::string relayed = cellOf(info, mine);
    // The search includes cmd= because the Info link still contains the word relay.
    EXPECT_EQ(relayed.find("cmd=relay"), std::string::npos);
    EXPECT_NE(relayed.find("&relay=1\" >Info</a>"), std::string::npos);
    EXPECT_NE(relayed.find("<a href=\"/admin?cmd=bump&id=" + ids + "\" >Bump</a></b> - <b><a href=\"/admin?cmd=keep&id=" +
                           ids + "\" >Keep</a></b> - <b><a href=\"/admin?cmd=stop&id=" + ids + "\" >Stop</a>"),
              std::string::npos);
}

}  // namespace
