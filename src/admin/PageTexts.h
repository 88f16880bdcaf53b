#pragma once
// Texts of the admin pages: the fixed Japanese labels, kept in UTF-8 here and
// sent in Shift_JIS as the pages declare, and the Html form of outside texts
// (settings, channels, hits, the log), which can then carry no markup.

#include "core/FixedString.h"

class HtmlWriter;

enum class PageText : int {
    menuIndex,
    menuChannels,
    menuMyChannels,
    menuBroadcast,
    menuConnections,
    menuSettings,
    menuLog,
    menuLogout,
    boxServer,
    serverType,
    boxClient,
    boxNetwork,
    boxRelay,
    boxFilter,
    boxSecurity,
    boxAuthentication,
    boxLog,
    saveSettings,
    quit,
    count
};

// The label in Shift_JIS, converted once on first use; the UTF-8 text itself
// when it cannot be converted.
const char* pageText(PageText id);

// An outside text recoded to Html (each character that is not a letter or digit
// becomes a character reference), at most what one FixedString holds. A bare
// text is taken as Plain; a FixedString is first decoded from the kind it is
// stored in (a title update keeps its title URL-escaped) and then escaped, so
// whatever kind it claims, it carries no markup.
class HtmlText {
public:
    explicit HtmlText(const char* text) : value(text ? text : "", StringKind::Plain) { value.recode(StringKind::Html); }
    explicit HtmlText(const FixedString& text) : HtmlText(text.recoded(StringKind::Plain).text()) {}

    const char* text() const { return value.text(); }

private:
    FixedString value;
};

// An outside text of any length as element content, recoded to Html piece by
// piece so that nothing is cut.
void writeHtmlText(HtmlWriter& page, const char* text);
// The same for a stored text, decoded from its kind first.
void writeHtmlText(HtmlWriter& page, const FixedString& text);

// An outside text as the value of a query argument in a link: URL-encoded, so
// the request hands it back unchanged and it can carry no markup either.
class UrlText {
public:
    explicit UrlText(const char* text) : value(text ? text : "", StringKind::Plain) { value.recode(StringKind::Url); }
    explicit UrlText(const FixedString& text) : UrlText(text.recoded(StringKind::Plain).text()) {}
    const char* text() const { return value.text(); }

private:
    FixedString value;
};

// A hidden form field; name and value are fixed texts of the page.
void writeHiddenField(HtmlWriter& page, const char* name, const char* value);
