#pragma once
// Builds admin pages element by element straight onto the client connection.
// A stack of open element names makes every opening tag close with its match.
// Nothing is escaped here: callers recode outside texts to Html first.

#include <cstdint>

#include "core/FixedString.h"

class Stream;

class HtmlWriter {
public:
    static constexpr int maxDepth = 64;
    static constexpr int nameSize = 64;

    HtmlWriter(const char* pageTitle, Stream& output);

    void openElement(const char* tagText, const char* content = nullptr);
    void closeElement();
    // A complete element; the content is formed from a format (at most 511 characters).
    void tag(const char* tagText) { openElement(tagText); closeElement(); }
    void tag(const char* tagText, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void openElementWithText(const char* tagText, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // An element whose tag text is formed from a format, closed at once (used for "input").
    void writeFormattedElement(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // An element whose tag text is formed from a format, left open (used for "option").
    void openFormattedElement(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void link(const char* address, const char* content, bool newWindow = false);
    void row(int number);
    void text(const char* literal);
    void openDocument() { openElement("html"); }
    void openBody() { openElement("body"); }
    void writeHead();

    int openDepth() const { return depth; }

    FixedString title;
    FixedString refreshURL;
    int32_t refresh = 0;
    // The page plays streams in its audio elements: its refresh (every
    // `refresh` seconds) waits while one plays, since reloading would cut it.
    // Browsers without scripts refresh as ever.
    bool holdRefreshWhilePlaying = false;

private:
    void writePlayerAwareRefresh();

    char tagStack[maxDepth][nameSize] = {};
    int32_t depth = 0;
    Stream& out;
};

// The HTTP head of every full admin page, then the document head and body start.
void writePageHeader(Stream& connection, HtmlWriter& page);
// "HTTP/1.0 302 Found" to the given target.
void writeRedirect(Stream& connection, const char* target);
