#include "platform/CodePage.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include <iconv.h>

namespace {

constexpr char16_t voicedMark = 0x3099;      // combining dakuten
constexpr char16_t semiVoicedMark = 0x309A;  // combining handakuten

// The precomposed kana for a base and a combining sound mark, or 0 when there is none.
char16_t composeKana(char16_t base, char16_t mark)
{
    if (mark == voicedMark) {
        switch (base) {
        case 0x3046: return 0x3094;  // u
        case 0x309D: return 0x309E;  // hiragana iteration mark
        case 0x30A6: return 0x30F4;  // katakana u
        case 0x30EF: return 0x30F7;  // wa, wi, we, wo
        case 0x30F0: return 0x30F8;
        case 0x30F1: return 0x30F9;
        case 0x30F2: return 0x30FA;
        case 0x30FD: return 0x30FE;  // katakana iteration mark
        default: break;
        }
    }
    // Katakana rows mirror the hiragana ones 0x60 higher.
    char16_t offset = (base >= 0x30A1 && base <= 0x30F6) ? 0x60 : 0;
    char16_t h = char16_t(base - offset);
    bool kaToTo = (h >= 0x304B && h <= 0x3061 && (h & 1)) || h == 0x3064 || h == 0x3066 || h == 0x3068;
    bool haRow = h >= 0x306F && h <= 0x307B && (h - 0x306F) % 3 == 0;
    if (mark == voicedMark && (kaToTo || haRow)) return char16_t(base + 1);
    if (mark == semiVoicedMark && haRow) return char16_t(base + 2);
    return 0;
}

std::u16string composed(const char16_t* text)
{
    std::u16string out;
    for (const char16_t* p = text; *p; ++p) {
        char16_t c = *p;
        if (p[1] == voicedMark || p[1] == semiVoicedMark) {
            if (char16_t pre = composeKana(c, p[1])) {
                out.push_back(pre);
                ++p;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (valid()) iconv_close(handle);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool valid() const { return handle != iconv_t(-1); }
    iconv_t get() const { return handle; }

private:
    iconv_t handle;
};

// Counts bytes, and stores them too when there is a buffer.
struct Sink {
    char* out;
    int capacity;
    int count = 0;

    bool put(const char* bytes, size_t n)
    {
        if (out) {
            if (n > size_t(capacity - count)) return false;
            std::memcpy(out + count, bytes, n);
        }
        count += int(n);
        return true;
    }
};

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

int wideToLocalCodePage(const char16_t* text, char* out, int capacity)
{
    if (!text || (out && capacity <= 0)) {
        errno = EINVAL;
        return 0;
    }
    const char* wideName = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    IconvHandle cd("CP932", wideName);
    if (!cd.valid()) return 0;

    std::u16string wide = composed(text);
    char* in = reinterpret_cast<char*>(wide.data());
    size_t inLeft = wide.size() * sizeof(char16_t);
    Sink sink{out, capacity};
    char chunk[256];

    while (inLeft > 0) {
        char* dst = chunk;
        size_t dstLeft = sizeof chunk;
        size_t rc = iconv(cd.get(), &in, &inLeft, &dst, &dstLeft);
        int err = errno;
        if (!sink.put(chunk, size_t(dst - chunk))) {
            errno = E2BIG;
            return 0;
        }
        if (rc != size_t(-1)) break;
        if (err == E2BIG) continue;  // the chunk was full; carry on with the next one
        if (err != EILSEQ && err != EINVAL) {
            errno = err;
            return 0;
        }
        // A character CP932 has no place for, or a broken surrogate: show "?" in its place.
        if (!sink.put("?", 1)) {
            errno = E2BIG;
            return 0;
        }
        const char16_t* unit = reinterpret_cast<const char16_t*>(in);
        size_t skip = sizeof(char16_t);
        if (inLeft >= 2 * sizeof(char16_t) && isHighSurrogate(unit[0]) && isLowSurrogate(unit[1]))
            skip = 2 * sizeof(char16_t);
        if (skip > inLeft) skip = inLeft;
        in += skip;
        inLeft -= skip;
    }
    if (!sink.put("", 1)) {
        errno = E2BIG;
        return 0;
    }
    return sink.count;
}
