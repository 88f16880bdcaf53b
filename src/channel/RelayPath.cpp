/*
 * Keeps a bounded, ordered list of node identifiers and converts it to and from header text. Only
 * the first count slots are the list; later ones may hold stale identifiers, so searching and
 * comparing stop at count.
 */
#include "channel/RelayPath.h"

#include <cstring>

bool RelayPath::contains(const UniqueId& node) const
{
    for (int32_t i = 0; i < count; ++i)
        if (nodes[size_t(i)] == node) return true;
    return false;
}

bool RelayPath::add(const UniqueId& node)
{
    if (count >= capacity) return false;
    nodes[size_t(count++)] = node;
    return true;
}

void RelayPath::parse(const char* text)
{
    count = 0;
    const char* p = text;
    while (count < capacity) {
        while (*p == ' ') ++p;
        size_t n = std::strcspn(p, " ");
        // The empty word at the end of the text stops here too, keeping what was read; the check
        // also bounds the copy into word.
        if (n != size_t(UniqueId::textLength)) return;
        char word[UniqueId::textCapacity];
        std::memcpy(word, p, n);
        word[n] = 0;
        UniqueId id;
        id.fromText(word);
        if (!id.isNonZero()) return;
        nodes[size_t(count++)] = id;
        p += n;
    }
}

void RelayPath::format(char* out, size_t size) const
{
    if (size == 0) return;
    size_t used = 0;
    out[0] = 0;
    for (int32_t i = 0; i < count; ++i) {
        const size_t need = (i ? 1 : 0) + size_t(UniqueId::textLength);
        // Counts the terminator, so an identifier is written whole or not at all; 16 identifiers,
        // 15 spaces and the terminator fill textCapacity exactly.
        if (used + need + 1 > size) return;
        if (i) out[used++] = ' ';
        UniqueId::Text id(nodes[size_t(i)]);
        std::memcpy(out + used, id.text, size_t(UniqueId::textLength));
        used += size_t(UniqueId::textLength);
        out[used] = 0;
    }
}

bool RelayPath::operator==(const RelayPath& other) const
{
    if (count != other.count) return false;
    for (int32_t i = 0; i < count; ++i)
        if (!(nodes[size_t(i)] == other.nodes[size_t(i)])) return false;
    return true;
}
