#pragma once
// What a player's stream carries, written out for comparison in tests.

#include <cstddef>
#include <cstdint>
#include <string>

// A SYNC packet's payload: the number, little-endian.
inline std::string syncBytes(int32_t n)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint32_t(n) >> (8 * i) & 0xFF);
    return s;
}

// One ICY metadata block for that title and an empty URL.
inline std::string metaBlock(const std::string& title)
{
    std::string text = "StreamTitle='" + title + "';StreamUrl='';";
    size_t units = (text.size() + 16) / 16;
    std::string block(1, char(units));
    block += text;
    block.resize(1 + 16 * units, '\0');
    return block;
}
