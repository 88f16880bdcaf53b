#pragma once
// The cells, rows and titled tables the admin pages are built from, and the
// cells that describe a channel, so that every page draws them alike.
//
// A "fixed" text is the page's own (a label, a number it formatted, markup it
// chose) and is written as it stands; an "outside" text (settings, channels,
// hits) is recoded to Html first.

#include <cstdint>
#include <initializer_list>

class ChannelInfo;
class FixedString;
class HtmlWriter;
struct ChannelSnapshot;

void cell(HtmlWriter& page, const char* fixedText);
void htmlCell(HtmlWriter& page, const char* outsideText);
// A stored text, decoded from the kind it is stored in before it is escaped.
void htmlCell(HtmlWriter& page, const FixedString& outsideText);
void numberCell(HtmlWriter& page, int32_t value);
void countCell(HtmlWriter& page, uint64_t value);
// The bitrate, or "-" when the channel does not tell.
void bitrateCell(HtmlWriter& page, int32_t bitrate);

// The grey row of column headings.
void headerRow(HtmlWriter& page, std::initializer_list<const char*> headings);
// The grey row of one heading across all columns.
void titleRow(HtmlWriter& page, const char* title, int columns);
// A full-width table opened with its title row; the caller closes it.
void openTitledTable(HtmlWriter& page, const char* title, int columns);

// The rows below take the running row number, which sets their shade.
void labelRow(HtmlWriter& page, int& row, const char* label, const char* fixedValue);
void infoRow(HtmlWriter& page, int& row, const char* label, const char* outsideText);
void infoRow(HtmlWriter& page, int& row, const char* label, const FixedString& outsideText);
void linkRow(HtmlWriter& page, int& row, const char* label, const char* address, const char* content, bool newWindow);

// Which links the channel cell of a channel list offers.
struct ChannelCellOptions {
    bool play = false;
    bool contact = false;
    bool relay = false;
    bool info = false;
    bool relayed = false;  // the channel is one of this node's: Bump, Keep and Stop, no Relay
};

// One "td" cell describing a channel: name, description, track and links.
void writeChannelCell(HtmlWriter& page, const ChannelInfo& info, const ChannelCellOptions& options);
// The page's own player for the channel: an HTML5 audio element on its
// "/stream/" address, which loads nothing until it is started. Nothing for a
// type no browser plays (Windows Media's framing, NSV, MPEG and QuickTime
// video). A page holding one sets HtmlWriter::holdRefreshWhilePlaying.
void writeWebPlayer(HtmlWriter& page, const ChannelInfo& info);
bool playsInBrowser(const ChannelInfo& info);
// "%s-%s:<br>%s": how the channel is fed and from where.
void writeSourceCell(HtmlWriter& page, const ChannelSnapshot& ch);
