#pragma once
// A text of at most 255 characters tagged with how it is encoded, with
// conversions between plain, HTML, URL, metadata, base64 and Shift_JIS forms.

#include <cstdint>
#include <memory>

enum class StringKind : int32_t {
    Unknown = 0,
    Plain = 1,
    Html = 2,
    Url = 3,
    UrlSafe = 4,   // URL-escaped with each "%" doubled, safe to pass through a format string
    Meta = 5,      // no ";" (stream metadata)
    MetaSafe = 6,  // as Meta, with each "%" doubled
    Base64 = 7,
    Sjis = 8,
};

class FixedString {
public:
    static constexpr int capacity = 255;
    // Encoders stop writing at this length; an escape begun before it is completed.
    static constexpr int encodeLimit = 246;

    FixedString() = default;
    explicit FixedString(const char* text, StringKind k = StringKind::Plain) { set(text, k); }

    void set(const char* text, StringKind k = StringKind::Plain);
    void clear() { data[0] = 0; kind = StringKind::Unknown; }
    void recode(StringKind target);
    // A copy converted from this text's kind to target, for an output that needs
    // that form; the stored text keeps the kind it was stored in.
    FixedString recoded(StringKind target) const
    {
        FixedString copy = *this;
        copy.recode(target);
        return copy;
    }
    // Local calendar time as "Www Mmm dd hh:mm:ss yyyy\n", or "-".
    void setTime(uint32_t seconds);
    void setDuration(uint32_t seconds);
    void setWord(const char* text, StringKind k = StringKind::Plain);
    bool isLink() const;
    bool isEmpty() const { return data[0] == 0; }

    const char* text() const { return data; }
    bool operator==(const FixedString& other) const;  // same text, whatever the kinds

    StringKind kind = StringKind::Unknown;
    char data[capacity + 1] = {};
};

// Converts a text into the local code page (Shift_JIS) for HTML escaping and kind
// Sjis; null when no conversion applies. The converter lives in the text-encoding
// layer above core, so the application installs it at start-up:
// setLocalCharsetConverter(toLocalCharset). Until then texts pass unchanged.
using LocalCharsetConverter = std::unique_ptr<char[]> (*)(const char* text);
void setLocalCharsetConverter(LocalCharsetConverter convert);
