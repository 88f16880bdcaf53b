/*
 * Converts text between the kinds a FixedString can hold, and formats times, durations and single
 * words into it. recode works in two steps: the present kind is decoded into a scratch buffer,
 * which is then encoded for the target back into data. The encoders and decoders write through
 * Output, which bounds their length. One converter, shared by all strings, supplies local charset
 * text to the Html and Sjis encoders; without it they work on the text as it stands.
 */
#include "core/FixedString.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/TextUtil.h"

namespace {

// Atomic so it can be set while other threads recode; the release store in the setter pairs with
// the acquire load in toLocal.
std::atomic<LocalCharsetConverter> localCharsetConverter{nullptr};

// Null means there is no converted text, and both callers then use the original.
std::unique_ptr<char[]> toLocal(const char* text)
{
    LocalCharsetConverter convert = localCharsetConverter.load(std::memory_order_acquire);
    return convert ? convert(text) : nullptr;
}

// Output of one encoder or decoder: nothing new is begun once the limit is
// reached, and an item begun below it is finished, so at most limit + 5 bytes
// (the longest item is six) are written before the NUL.
class Output {
public:
    explicit Output(char* buffer) : buf(buffer) {}
    // The NUL is written only here, so dest is not a finished string until the Output goes out of
    // scope.
    ~Output() { buf[len] = 0; }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool full() const { return len >= FixedString::encodeLimit; }
    void put(char c) { buf[len++] = c; }
    void putHex(unsigned char c)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        put(digits[c >> 4]);
        put(digits[c & 15]);
    }

private:
    char* buf;
    int len = 0;
};
// A six-byte item begun at encodeLimit - 1 ends at encodeLimit + 5, and the NUL makes it
// encodeLimit + 6 bytes.
static_assert(FixedString::encodeLimit + 6 <= FixedString::capacity + 1);

bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSjisLead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
// NUL is outside this range, so a lead byte that ends the text is never paired with the
// terminator.
bool isSjisTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

// "&#xHH;" or "&#DDD;" with at most this many digits becomes one byte; anything
// longer, or without its ";", is kept as it stands.
constexpr int maxEntityDigits = 7;

// The byte an entity at s stands for and the entity's length, or -1.
int parseEntity(const unsigned char* s, int* length)
{
    if (s[0] != '&' || s[1] != '#') return -1;
    bool hex = s[2] == 'x';
    const unsigned char* digits = s + (hex ? 3 : 2);
    uint32_t value = 0;
    int n = 0;
    // Reads up to one digit too many, so that eight digits can be told from seven and refused.
    // Eight hex digits still fit in 32 bits.
    for (; n <= maxEntityDigits; ++n) {
        int d = hex ? hexValue(digits[n]) : (digits[n] >= '0' && digits[n] <= '9' ? digits[n] - '0' : -1);
        if (d < 0) break;
        value = value * (hex ? 16 : 10) + uint32_t(d);
    }
    if (n == 0 || n > maxEntityDigits || digits[n] != ';') return -1;
    *length = int(digits + n + 1 - s);
    // Only the low byte counts: "&#x41;" gives 0x41, and "&#300;" gives 300 - 256 = 44.
    return int(value & 0xFF);
}

void htmlDecode(const char* text, char* dest)
{
    Output out(dest);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s && !out.full()) {
        int length = 0;
        int byte = parseEntity(s, &length);
        if (byte >= 0) {
            out.put(char(byte));
            s += length;
        } else {
            // Anything else is copied byte by byte, so a named entity such as "&amp;" stays as
            // written.
            out.put(char(*s++));
        }
    }
}

void urlDecode(const char* text, char* dest)
{
    Output out(dest);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s && !out.full()) {
        if (*s == '+') {
            out.put(' ');
            ++s;
        } else if (*s == '%') {
            // "%%XX" is the doubled form; a "%" without two hex digits after it stays.
            const unsigned char* h = s[1] == '%' ? s + 2 : s + 1;
            // The second digit is looked at only when the first is valid, so a "%" at the end of
            // the text does not lead past the NUL. "%41" and "%%41" both give "A"; "%4G" stays as
            // it is.
            int hi = hexValue(h[0]);
            int lo = hi >= 0 ? hexValue(h[1]) : -1;
            if (lo >= 0) {
                out.put(char(hi * 16 + lo));
                s = h + 2;
            } else {
                out.put('%');
                ++s;
            }
        } else {
            out.put(char(*s++));
        }
    }
}

// One above the largest digit value, so padding is neither data nor negative like an invalid
// character.
constexpr int base64Padding = 64;
constexpr int base64Invalid = -1;

int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return base64Padding;
    return base64Invalid;
}

void base64Decode(const char* text, char* dest)
{
    Output out(dest);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t length = strlen(text);
    // Only whole groups of four are decoded; one to three characters left at the end are dropped.
    for (size_t i = 0; i + 4 <= length && !out.full(); i += 4) {
        int a = base64Value(s[i]), b = base64Value(s[i + 1]), c = base64Value(s[i + 2]), d = base64Value(s[i + 3]);
        // A group with an invalid character, or with padding in its first two places, is skipped
        // and decoding goes on with the next.
        if (a < 0 || a == base64Padding || b < 0 || b == base64Padding || c < 0 || d < 0) continue;
        // "TWFu" has the values 19, 22, 5 and 46, giving 19 * 4 + 1 = 77, 6 * 16 + 1 = 97 and 1 *
        // 64 + 46 = 110: "Man".
        out.put(char(a * 4 + b / 16));
        // Padding puts a zero byte, which ends the text for whoever reads it as a C string: "TQ=="
        // reads as "M".
        out.put(c == base64Padding ? 0 : char((b % 16) * 16 + c / 4));
        out.put(d == base64Padding || c == base64Padding ? 0 : char((c % 4) * 64 + d));
    }
}

void htmlEncode(const char* text, char* dest)
{
    std::unique_ptr<char[]> local = toLocal(text);
    Output out(dest);
    const auto* s = reinterpret_cast<const unsigned char*>(local ? local.get() : text);
    while (*s && !out.full()) {
        // Both bytes of a pair pass unescaped, even when the second is an ASCII value such as
        // 0x5C.
        if (isSjisLead(s[0]) && isSjisTrail(s[1])) {
            out.put(char(*s++));
            out.put(char(*s++));
        } else if (isAlnum(*s)) {
            out.put(char(*s++));
        } else {
            out.put('&');
            out.put('#');
            out.put('x');
            // A space becomes "&#x20;", the six-byte item the buffer's reserve is sized for.
            out.putHex(*s++);
            out.put(';');
        }
    }
}

void urlEncode(const char* text, char* dest, bool safe)
{
    Output out(dest);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s && !out.full()) {
        if (isAlnum(*s)) {
            out.put(char(*s++));
            continue;
        }
        out.put('%');
        // The safe form writes a space as "%%20", which urlDecode reads back as one space.
        if (safe) out.put('%');
        out.putHex(*s++);
    }
}

void metaEncode(const char* text, char* dest, bool safe)
{
    Output out(dest);
    for (const char* s = text; *s && !out.full(); ++s) {
        // This cannot be undone: recode has no decoder for Meta, so the ":" stays.
        if (*s == ';') {
            out.put(':');
        } else {
            out.put(*s);
            if (safe && *s == '%') out.put('%');
        }
    }
}

void sjisEncode(const char* text, char* dest)
{
    std::unique_ptr<char[]> local = toLocal(text);
    if (!local) {
        copyText(dest, FixedString::capacity + 1, text);
        return;
    }
    Output out(dest);
    const auto* s = reinterpret_cast<const unsigned char*>(local.get());
    while (*s && !out.full()) {
        if (isSjisLead(s[0]) && isSjisTrail(s[1])) out.put(char(*s++));  // never split a pair
        out.put(char(*s++));
    }
}

}  // namespace

void setLocalCharsetConverter(LocalCharsetConverter convert)
{
    localCharsetConverter.store(convert, std::memory_order_release);
}

// Labels the text without converting it, so k must name the form the text is already in.
void FixedString::set(const char* text, StringKind k)
{
    copyText(data, text);
    kind = k;
}

void FixedString::recode(StringKind target)
{
    // Going on would do harm for Base64: the text would be decoded but keep its Base64 label.
    if (target == kind) return;

    // Encoded text can be longer than its source, so encoding within data would overwrite bytes
    // not yet read.
    char scratch[capacity + 1];
    switch (kind) {
    case StringKind::Html: htmlDecode(data, scratch); break;
    case StringKind::Url:
    case StringKind::UrlSafe: urlDecode(data, scratch); break;
    case StringKind::Base64: base64Decode(data, scratch); break;
    default: copyText(scratch, data); break;
    }

    // With no converter set, a Url string "a%20b" recoded to Html is "a b" in scratch and
    // "a&#x20;b" here. Text that grows past the limit is cut.
    switch (target) {
    case StringKind::Html: htmlEncode(scratch, data); break;
    case StringKind::Url: urlEncode(scratch, data, false); break;
    case StringKind::UrlSafe: urlEncode(scratch, data, true); break;
    case StringKind::Meta: metaEncode(scratch, data, false); break;
    case StringKind::MetaSafe: metaEncode(scratch, data, true); break;
    case StringKind::Sjis: sjisEncode(scratch, data); break;
    default: copyText(data, scratch); break;  // Unknown, Plain, and Base64, which is never encoded
    }
    kind = target;
}

// Gives local time in the layout of ctime, newline included: 0 seconds in a UTC zone is "Thu Jan
// 1 00:00:00 1970".
void FixedString::setTime(uint32_t seconds)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    kind = StringKind::Plain;
    time_t t = time_t(seconds);
    struct tm local;
    // The weekday and month are checked before they index the name tables.
    if (!localtime_r(&t, &local) || local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
        local.tm_mon > 11) {
        copyText(data, "-");
        return;
    }
    snprintf(data, sizeof data, "%s %s %2d %02d:%02d:%02d %d\n", days[local.tm_wday], months[local.tm_mon],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
}

// Shows at most two units and drops the smaller ones: 90061 seconds is 1 day, 1 hour, 1 minute and
// 1 second, and gives "1 day, 1 hour". Zero gives "-".
void FixedString::setDuration(uint32_t seconds)
{
    kind = StringKind::Plain;
    unsigned days = seconds / 86400;
    unsigned hours = (seconds / 3600) % 24;
    unsigned minutes = (seconds / 60) % 60;
    unsigned rest = seconds % 60;
    if (days > 0)
        snprintf(data, sizeof data, "%u day, %u hour", days, hours);
    else if (hours > 0)
        snprintf(data, sizeof data, "%u hour, %u min", hours, minutes);
    else if (minutes > 0)
        snprintf(data, sizeof data, "%u min, %u sec", minutes, rest);
    else if (rest > 0)
        snprintf(data, sizeof data, "%u sec", rest);
    else
        copyText(data, "-");
}

// Takes the first word, or quoted text with its spaces: "a b" in quotes gives a b. A quote mark
// inside a word starts quoting as well, so ab"c d" gives abc d. Null text gives an empty string.
void FixedString::setWord(const char* text, StringKind k)
{
    kind = k;
    int n = 0;
    if (text) {
        const char* s = text;
        while (*s == ' ') ++s;
        bool quoted = false;
        // Stopping at capacity leaves room for the NUL written below.
        for (; *s && n < capacity; ++s) {
            if (*s == '"') {
                if (quoted) break;
                quoted = true;
                continue;
            }
            if (*s == ' ' && !quoted) break;
            data[n++] = *s;
        }
    }
    data[n] = 0;
}

bool FixedString::isLink() const
{
    return strncasecmp(data, "http://", 7) == 0 || strncasecmp(data, "mailto:", 7) == 0;
}

// The kind is not compared, so the same bytes under two kinds are equal.
bool FixedString::operator==(const FixedString& other) const { return strcmp(data, other.data) == 0; }
