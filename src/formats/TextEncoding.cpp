/*
 * Guesses a text's encoding by feeding its bytes to five recognisers side by side and dropping
 * each one at the first byte it cannot hold. The two conversions start from that guess: one turns
 * UTF-8 into 16-bit units and then into the local code page, the other turns Japanese encodings
 * into UTF-8 through iconv. The UTF-8 recogniser serves twice, as it also checks the final output
 * character by character.
 */
#include "formats/TextEncoding.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include <iconv.h>

#include "platform/CodePage.h"

namespace {

constexpr int examinedBytes = 256;

// One recogniser: it is fed bytes until it finds one its encoding cannot hold.
struct Recogniser {
    bool valid = true;
    // Zero between characters; inside a multi-byte character it tracks the progress, in a way each
    // feed function defines for itself.
    int32_t state = 0;
    // Which kind of character was begun; only the EUC-JP and UTF-8 recognisers use it.
    int32_t sub = 0;
};

bool isAsciiText(uint8_t c)
{
    // Letters, digits, punctuation, blanks and white space; other control bytes are not text.
    return (c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D);
}

void feedAscii(Recogniser& r, uint8_t c)
{
    if (!isAsciiText(c)) r.valid = false;
}

void feedIso2022(Recogniser& r, uint8_t c)
{
    // ISO-2022-JP is a 7-bit encoding that changes character sets with escape sequences, so ESC
    // passes here although feedAscii refuses it.
    if (c >= 0x80) r.valid = false;
}

void feedSjis(Recogniser& r, uint8_t c)
{
    if (r.state == 0) {
        if (c < 0x80 || (c >= 0xA1 && c <= 0xDF)) return;  // ASCII or one-byte katakana
        r.state = 1;                                        // a lead byte, or treated as one
        return;
    }
    // A second byte may lie in the ASCII range but may not be 0x7F: 0x83 0x41 is one character,
    // not a lead byte followed by "A".
    if ((c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC))
        r.state = 0;
    else
        r.valid = false;
}

void feedEuc(Recogniser& r, uint8_t c)
{
    // State 1 waits for the second byte, state 2 for the third. sub is 1 for a pair with both
    // bytes in 0xA1 to 0xFE, 2 after 0x8E, which takes one more byte, and 3 after 0x8F, which
    // takes two.
    switch (r.state) {
    case 0:
        if (c < 0x80) return;
        if (c >= 0xA1 && c <= 0xFE) {
            r.state = 1;
            r.sub = 1;
        } else if (c == 0x8E) {
            r.state = 1;
            r.sub = 2;
        } else if (c == 0x8F) {
            r.state = 1;
            r.sub = 3;
        } else {
            r.valid = false;
        }
        return;
    case 1:
        if (r.sub == 1 && c >= 0xA1 && c <= 0xFE)
            r.state = 0;
        else if (r.sub == 2 && c > 0x80)
            r.state = 0;
        else if (r.sub == 3 && c > 0x80)
            r.state = 2;
        else
            r.valid = false;
        return;
    default:
        if (c > 0x80)
            r.state = 0;
        else
            r.valid = false;
        return;
    }
}

// state = continuation bytes still expected; sub = the range the next one must lie in.
enum Utf8Range : int32_t { anyCont = 0, afterE0, afterF0, afterF4 };

void feedUtf8(Recogniser& r, uint8_t c)
{
    if (r.state == 0) {
        if (c < 0x80) return;
        // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fail here just as a
        // stray continuation byte does.
        if (c >= 0xC2 && c <= 0xDF) {
            r.state = 1;
            r.sub = anyCont;
        } else if (c >= 0xE0 && c <= 0xEF) {
            r.state = 2;
            r.sub = c == 0xE0 ? afterE0 : anyCont;
        } else if (c >= 0xF0 && c <= 0xF4) {
            r.state = 3;
            r.sub = c == 0xF0 ? afterF0 : c == 0xF4 ? afterF4 : anyCont;
        } else {
            r.valid = false;
        }
        return;
    }
    uint8_t low = 0x80, high = 0xBF;
    // After E0 or F0 a smaller byte would spell a character that has a shorter form; after F4 a
    // larger one would pass U+10FFFF. So E0 80 80 fails at its second byte, while E0 A0 80 is
    // accepted as U+0800.
    if (r.sub == afterE0) low = 0xA0;
    if (r.sub == afterF0) low = 0x90;
    if (r.sub == afterF4) high = 0x8F;
    if (c < low || c > high) {
        r.valid = false;
        return;
    }
    // The narrowed range holds for the first continuation byte only.
    r.sub = anyCont;
    --r.state;
}

// One character of UTF-8 at p: below 0x80 one byte, up to 0xDF two, up to 0xEF
// three, above that four (continuation bytes are taken by their low six bits).
// Returns the bytes used, or 0 when the text ends before the character does.
int decodeUtf8(const uint8_t* p, uint32_t* codePoint)
{
    int length = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
    // Checking the bytes in order and stopping at a NUL keeps the reads inside the text, whatever
    // length the first byte announces.
    for (int i = 1; i < length; ++i)
        if (p[i] == 0) return 0;
    switch (length) {
    case 1: *codePoint = p[0]; break;
    // Lead bytes 0xC0 to 0xDF have bit 5 clear, so the wider mask adds nothing for them: C3 A9
    // gives 3 << 6 | 0x29, which is 0xE9.
    case 2: *codePoint = (uint32_t(p[0] & 0x3F) << 6) | (p[1] & 0x3F); break;
    case 3: *codePoint = (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default:
        *codePoint = (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                     (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        // A surrogate pair can carry only U+10000 to U+10FFFF, so any other four-byte result
        // becomes a single replacement unit.
        if (*codePoint < 0x10000 || *codePoint > 0x10FFFF) *codePoint = 0xFFFD;
        break;
    }
    return length;
}

}  // namespace

const char* detectEncoding(const char* text, bool preferSjis)
{
    Recogniser ascii, iso, utf8, sjis, euc;
    if (text) {
        const auto* p = reinterpret_cast<const uint8_t*>(text);
        for (int i = 0; i < examinedBytes && p[i]; ++i) {
            uint8_t c = p[i];
            if (ascii.valid) feedAscii(ascii, c);
            if (iso.valid) feedIso2022(iso, c);
            if (utf8.valid) feedUtf8(utf8, c);
            if (sjis.valid) feedSjis(sjis, c);
            if (euc.valid) feedEuc(euc, c);
        }
    }
    // Plain ASCII fits all five recognisers, and 7-bit text with escapes fits UTF-8 too, so the
    // narrower encodings are asked first. Only valid is tested, not state: a character cut off by
    // the 256-byte limit does not count against its encoding.
    if (ascii.valid) return "ASCII";
    if (iso.valid) return "ISO-2022-JP";
    if (utf8.valid) return "UTF-8";
    if (preferSjis) {
        if (sjis.valid) return "SJIS";
        if (euc.valid) return "EUC-JP";
    } else {
        if (euc.valid) return "EUC-JP";
        if (sjis.valid) return "SJIS";
    }
    return "KNOWN";
}

std::unique_ptr<char16_t[]> utf8ToWide(const char* text)
{
    if (!text) text = "";
    const auto* src = reinterpret_cast<const uint8_t*>(text);

    size_t units = 0;
    uint32_t cp = 0;
    // This pass only counts, with the same loop and the same test as the writing pass below; the
    // two must stay alike or the buffer would not match. A length of 0, from the NUL or a
    // character cut short, ends both.
    for (const uint8_t* p = src; int length = *p ? decodeUtf8(p, &cp) : 0; p += length)
        units += cp > 0xFFFF ? 2 : 1;

    std::unique_ptr<char16_t[]> wide(new (std::nothrow) char16_t[units + 1]);
    if (!wide) return nullptr;

    size_t n = 0;
    for (const uint8_t* p = src; int length = *p ? decodeUtf8(p, &cp) : 0; p += length) {
        if (cp > 0xFFFF) {
            // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
            // 0x200, give 0xDE00.
            cp -= 0x10000;
            wide[n++] = char16_t(0xD800 | (cp >> 10));
            wide[n++] = char16_t(0xDC00 | (cp & 0x3FF));
        } else {
            wide[n++] = char16_t(cp);
        }
    }
    wide[n] = 0;
    return wide;
}

std::unique_ptr<char[]> toLocalCharset(const char* text)
{
    if (!text || std::string_view(detectEncoding(text, true)) != "UTF-8") return nullptr;

    std::unique_ptr<char16_t[]> wide = utf8ToWide(text);
    if (!wide) {
        std::fputs("Out of memory processing string from UTF8 to UNICODE16\n", stderr);
        return nullptr;
    }

    // The first call has no buffer and only asks for the size; the second must then write exactly
    // that much, or the result is dropped.
    int announced = wideToLocalCodePage(wide.get(), nullptr, 0);
    if (announced <= 0) {
        std::fprintf(stderr, "Unicode translation error %d\n", errno);
        return nullptr;
    }
    std::unique_ptr<char[]> local(new (std::nothrow) char[announced]);
    if (!local) {
        std::fputs("Out of memory processing string to local charset\n", stderr);
        return nullptr;
    }
    int written = wideToLocalCodePage(wide.get(), local.get(), announced);
    if (written != announced) {
        std::fprintf(stderr, "Unicode translation error %d\n", errno);
        return nullptr;
    }
    return local;
}

namespace {

constexpr const char* replacementCharacter = "\xEF\xBF\xBD";

// Keeps each well-formed UTF-8 character and replaces every other byte.
std::string wellFormedUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // A fresh recogniser for each character keeps one bad byte from spoiling the rest. E3 81
        // 41 fails at 41, so E3 is replaced, then 81 on its own, and 41 is kept as "A".
        Recogniser r;
        const uint8_t* start = p;
        feedUtf8(r, *p++);
        while (r.valid && r.state > 0 && p < end) feedUtf8(r, *p++);
        if (r.valid && r.state == 0) {
            out.append(reinterpret_cast<const char*>(start), size_t(p - start));
        } else {
            out += replacementCharacter;
            p = start + 1;  // what followed the bad byte is looked at afresh
        }
    }
    return out;
}

// text converted from the named encoding; a byte iconv cannot take becomes U+FFFD.
std::string convertToUtf8(const char* text, const char* from)
{
    iconv_t cd = iconv_open("UTF-8", from);
    // Without a converter the bytes go back unchanged, and the caller's wellFormedUtf8 replaces
    // those that are not UTF-8.
    if (cd == iconv_t(-1)) return text;
    std::string out;
    char* in = const_cast<char*>(text);
    size_t inLeft = std::strlen(text);
    char chunk[256];
    while (inLeft > 0) {
        char* dst = chunk;
        size_t dstLeft = sizeof chunk;
        size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        // Saved at once, because append may allocate memory and change errno.
        int err = errno;
        out.append(chunk, size_t(dst - chunk));
        if (rc != size_t(-1)) break;
        // A full chunk is no failure: in and inLeft already stand past what was converted, so the
        // next round carries on from there.
        if (err == E2BIG) continue;
        out += replacementCharacter;
        // iconv leaves in at the input it could not take. Skipping one byte makes sure that each
        // round gets further, so the loop ends.
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string textToUtf8(const char* text)
{
    if (!text) return {};
    std::string_view encoding = detectEncoding(text, true);
    if (encoding == "SJIS") return wellFormedUtf8(convertToUtf8(text, "CP932"));
    if (encoding == "EUC-JP") return wellFormedUtf8(convertToUtf8(text, "EUC-JP"));
    if (encoding == "ISO-2022-JP") return wellFormedUtf8(convertToUtf8(text, "ISO-2022-JP"));
    // ASCII and "KNOWN" come here as well as UTF-8, since the guess covers only the first 256
    // bytes and says nothing about later ones.
    return wellFormedUtf8(text);
}
