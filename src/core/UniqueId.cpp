/*
 * Makes, prints, parses and compares binary identifiers. A generated one is random except for the
 * four bytes from offset 12, which carry a version stamp that version() reads back. mixIn folds an
 * address, two salts and a number into the bytes by XOR, so a second call with the same arguments
 * undoes the first.
 */
#include "core/UniqueId.h"

#include <cstdio>
#include <cstring>

#include "core/ByteOrder.h"
#include "core/HostAddr.h"
#include "core/SystemServices.h"
#include "core/TextUtil.h"
#include "core/Version.h"

namespace {

// Walks a salt one character per byte; its NUL yields nothing and starts it over.
class SaltCursor {
public:
    explicit SaltCursor(const char* text) : start(text), next(text) {}
    uint8_t take()
    {
        if (!start) return 0;
        // The salt "ab" yields a, b, 0, a, b, 0 and so on; an empty one yields only zeros, like a
        // null one.
        if (!*next) {
            next = start;
            return 0;
        }
        return uint8_t(*next++);
    }

private:
    const char* start;
    const char* next;
};

}  // namespace

void UniqueId::generate(SystemServices& sys)
{
    storedAt = 0;
    for (uint8_t& b : id) b = uint8_t(sys.nextRandom());
    // Has to follow the random fill, which would overwrite the stamp.
    putLE32(id + 12, velmorayVersionStamp);
}

uint32_t UniqueId::version() const
{
    // Only the low 20 bits are reported; the stamp's upper 12 are dropped.
    return getLE32(id + 12) & 0xFFFFFu;
}

void UniqueId::toText(char* out, int capacity) const
{
    if (!out || capacity <= 0) return;
    char text[textCapacity];
    for (int i = 0; i < size; ++i) snprintf(text + 2 * i, 3, "%02X", id[i]);
    // The full text is built first, so a small out gets a cut but terminated copy.
    snprintf(out, size_t(capacity), "%s", text);
}

void UniqueId::fromText(const char* text)
{
    clear();
    if (!text || strnlen(text, textLength) < size_t(textLength)) return;
    // Digits go into a separate object, so a bad one halfway leaves this identifier all zero, not
    // half filled.
    UniqueId parsed;
    for (int i = 0; i < size; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return;  // not an identifier: stays zero
        // "1F" gives 1 * 16 + 15 = 31.
        parsed.id[i] = uint8_t(hi * 16 + lo);
    }
    std::memcpy(id, parsed.id, size);
}

void UniqueId::mixIn(const HostAddr* host, const char* salt1, const char* salt2, int32_t value)
{
    SaltCursor s1(salt1), s2(salt2);
    for (int i = 0; i < size; ++i) {
        // The address repeats every four bytes, lowest byte first.
        if (host) id[i] ^= uint8_t(host->ip >> (8 * (i % 4)));
        id[i] ^= s1.take();
        id[i] ^= s2.take();
        // Only the low byte of value counts, and it goes into each byte of the identifier.
        id[i] ^= uint8_t(value);
    }
}

// storedAt takes no part in the comparison.
bool UniqueId::equals(const UniqueId& other) const { return std::memcmp(id, other.id, size) == 0; }

bool UniqueId::isNonZero() const
{
    for (uint8_t b : id)
        if (b) return true;
    return false;
}

void UniqueId::clear()
{
    std::memset(id, 0, size);
    storedAt = 0;
}
