#pragma once
// A 16-byte identifier: servent sessions, packets, channels and the broadcast ID.
// All zero means "not set". Generated identifiers carry the version stamp in
// bytes 12 to 15.

#include <cstdint>

struct HostAddr;
class SystemServices;

struct UniqueId {
    static constexpr int size = 16;
    static constexpr int textLength = 32;        // upper-case hex digits, byte 0 first
    static constexpr int textCapacity = textLength + 1;

    uint8_t id[size] = {};
    uint32_t storedAt = 0;  // when an IdList took it; not part of comparisons

    // Random bytes from the shared generator, then the version stamp.
    void generate(SystemServices& sys);
    // Bytes 12 to 15 as a little-endian number, low 20 bits.
    uint32_t version() const;
    void toText(char* out, int capacity) const;
    // Fewer than 32 characters, or anything but hex digits, give the zero identifier.
    void fromText(const char* text);
    // XORs into byte i: byte i mod 4 of host's ip (least significant first), the
    // next character of each salt (a salt's NUL mixes nothing and restarts it),
    // and the low byte of value. host and the salts may be null.
    void mixIn(const HostAddr* host, const char* salt1, const char* salt2, int32_t value);

    bool equals(const UniqueId& other) const;
    bool isNonZero() const;
    void clear();

    bool operator==(const UniqueId& other) const { return equals(other); }

    // The text of an identifier, held where it is formatted: Text(id).text.
    struct Text {
        explicit Text(const UniqueId& source) { source.toText(text, sizeof text); }
        char text[textCapacity];
    };
};
