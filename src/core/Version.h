#pragma once
// The node's version, spelled once: the agent and server headers, the admin
// pages and the stamp in generated identifiers are all made from it.

#include <array>
#include <cstddef>

#include "core/TextUtil.h"

inline constexpr char velmorayVersion[] = "0.119D";

namespace versionText {

template <size_t A, size_t B>
constexpr std::array<char, A + B - 1> join(const char (&a)[A], const char (&b)[B])
{
    std::array<char, A + B - 1> out{};
    for (size_t i = 0; i + 1 < A; ++i) out[i] = a[i];
    for (size_t i = 0; i < B; ++i) out[A - 1 + i] = b[i];
    return out;
}

// The digits after "0." read as one hexadecimal number: "0.119D" is 0x119D.
constexpr unsigned stamp(const char* version)
{
    while (*version && *version != '.') ++version;
    unsigned value = 0;
    for (const char* p = *version ? version + 1 : version; hexValue(*p) >= 0; ++p)
        value = value * 16 + unsigned(hexValue(*p));
    return value;
}

inline constexpr auto agent = join("Velmoray/", velmorayVersion);

}  // namespace versionText

inline constexpr const char* velmorayAgent = versionText::agent.data();  // "Velmoray/0.119D"
inline constexpr unsigned velmorayVersionStamp = versionText::stamp(velmorayVersion);  // 4509
