#include "core/UniqueId.h"

#include <cstdio>
#include <cstring>

#include "core/HostAddr.h"
#include "core/SystemServices.h"
#include "core/Version.h"

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Walks a salt one character per byte; its NUL yields nothing and starts it over.
class SaltCursor {
public:
    explicit SaltCursor(const char* text) : start(text), next(text) {}
    uint8_t take()
    {
        if (!start) return 0;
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
    uint32_t stamp = velmorayVersionStamp;
    for (int i = 0; i < 4; ++i) id[12 + i] = uint8_t(stamp >> (8 * i));
}

uint32_t UniqueId::version() const
{
    uint32_t v = uint32_t(id[12]) | uint32_t(id[13]) << 8 | uint32_t(id[14]) << 16 | uint32_t(id[15]) << 24;
    return v & 0xFFFFFu;
}

void UniqueId::toText(char* out, int capacity) const
{
    if (!out || capacity <= 0) return;
    char text[textCapacity];
    for (int i = 0; i < size; ++i) snprintf(text + 2 * i, 3, "%02X", id[i]);
    snprintf(out, size_t(capacity), "%s", text);
}

void UniqueId::fromText(const char* text)
{
    clear();
    if (!text || strnlen(text, textLength) < size_t(textLength)) return;
    UniqueId parsed;
    for (int i = 0; i < size; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return;  // not an identifier: stays zero
        parsed.id[i] = uint8_t(hi * 16 + lo);
    }
    std::memcpy(id, parsed.id, size);
}

void UniqueId::mixIn(const HostAddr* host, const char* salt1, const char* salt2, int32_t value)
{
    SaltCursor s1(salt1), s2(salt2);
    for (int i = 0; i < size; ++i) {
        if (host) id[i] ^= uint8_t(host->ip >> (8 * (i % 4)));
        id[i] ^= s1.take();
        id[i] ^= s2.take();
        id[i] ^= uint8_t(value);
    }
}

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
