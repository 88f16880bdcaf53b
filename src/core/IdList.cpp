#include "core/IdList.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <type_traits>

namespace {

// Peers choose packet ids, so the index hashes them with a key of this process:
// ids crafted to share one probe chain would otherwise turn every lookup back
// into a scan of the list. SipHash-1-3 of the 16 bytes.
struct HashKey {
    uint64_t k0, k1;
};

const HashKey& hashKey()
{
    static const HashKey key = [] {
        std::random_device device;
        auto word = [&] { return uint64_t(device()) << 32 | device(); };
        return HashKey{word(), word()};
    }();
    return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

uint64_t sipHash16(const uint8_t* bytes, const HashKey& key)
{
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
    uint64_t words[2];
    std::memcpy(words, bytes, sizeof words);
    for (uint64_t m : {words[0], words[1], uint64_t(16) << 56}) {
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

void IdList::init(int n)
{
    std::lock_guard<std::mutex> guard(lock);
    count = n > 0 ? n : 0;
    uint32_t slotCount = 16;
    while (slotCount < uint32_t(count) * 2) slotCount *= 2;
    slotMask = slotCount - 1;
    // The arrays are made by the first add: a connection slot that never
    // carries a peer never holds them.
    entries.reset();
    entryHash.reset();
    heap.reset();
    slots.reset();
    zeroIds = count;
    active = 0;
}

void IdList::buildLocked()
{
    entries = std::make_unique<UniqueId[]>(size_t(count));
    entryHash = std::make_unique<uint32_t[]>(size_t(count));
    heap = std::make_unique<int32_t[]>(size_t(count));
    slots = std::make_unique<int32_t[]>(size_t(slotMask) + 1);
    resetLocked();
}

void IdList::resetLocked()
{
    // Whole arrays at once: a slot being reused clears 4000 entries.
    static_assert(std::is_trivially_copyable_v<UniqueId> && emptySlot == -1);
    if (count) std::memset(static_cast<void*>(entries.get()), 0, sizeof(UniqueId) * size_t(count));  // all zero, as a fresh entry
    if (slots) std::memset(slots.get(), 0xFF, sizeof(int32_t) * (size_t(slotMask) + 1));
    // All stamps 0, so the highest-numbered entry goes first: descending entry
    // numbers are a valid heap.
    int32_t* order = heap.get();
    for (int32_t i = 0; i < count; ++i) order[i] = count - 1 - i;
    zeroIds = count;
    active = 0;
}

uint32_t IdList::hashOf(const UniqueId& id) const { return uint32_t(sipHash16(id.id, hashKey())); }

bool IdList::replacedBefore(int32_t a, int32_t b) const
{
    uint32_t ta = entries[a].storedAt, tb = entries[b].storedAt;
    return ta < tb || (ta == tb && a > b);
}

void IdList::siftDown(int32_t at)
{
    int32_t entry = heap[at];
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= count) break;
        if (child + 1 < count && replacedBefore(heap[child + 1], heap[child])) ++child;
        if (!replacedBefore(heap[child], entry)) break;
        heap[at] = heap[child];
        at = child;
    }
    heap[at] = entry;
}

void IdList::indexInsert(int32_t entry)
{
    uint32_t i = entryHash[entry] & slotMask;
    while (slots[i] != emptySlot) i = (i + 1) & slotMask;
    slots[i] = entry;
}

// Backward-shift deletion: every later member of the probe run that may move
// into the hole does, so no run is ever broken and no tombstones build up.
void IdList::indexErase(int32_t entry)
{
    uint32_t hole = entryHash[entry] & slotMask;
    while (slots[hole] != entry) hole = (hole + 1) & slotMask;
    for (uint32_t j = (hole + 1) & slotMask; slots[j] != emptySlot; j = (j + 1) & slotMask) {
        uint32_t home = entryHash[slots[j]] & slotMask;
        // The member at j may fill the hole unless its home lies cyclically in (hole, j].
        bool homeBetween = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (homeBetween) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = emptySlot;
}

bool IdList::contains(const UniqueId& id) const
{
    std::lock_guard<std::mutex> guard(lock);
    if (count == 0) return false;
    if (!id.isNonZero()) return zeroIds > 0;
    if (!entries) return false;
    uint32_t hash = hashOf(id);
    for (uint32_t i = hash & slotMask; slots[i] != emptySlot; i = (i + 1) & slotMask) {
        int32_t entry = slots[i];
        if (entryHash[entry] == hash && entries[entry].equals(id)) return true;
    }
    return false;
}

void IdList::add(const UniqueId& id, uint32_t now)
{
    std::lock_guard<std::mutex> guard(lock);
    if (count == 0) return;
    if (!entries) buildLocked();
    int32_t entry = heap[0];
    UniqueId& e = entries[entry];
    if (e.isNonZero())
        indexErase(entry);
    else
        --zeroIds;
    if (e.storedAt) --active;

    e = id;
    e.storedAt = now;
    if (e.isNonZero()) {
        entryHash[entry] = hashOf(e);
        indexInsert(entry);
    } else {
        ++zeroIds;
    }
    if (now) ++active;
    siftDown(0);
}

int32_t IdList::countActive() const
{
    std::lock_guard<std::mutex> guard(lock);
    return active;
}

uint32_t IdList::oldestTime() const
{
    // Only the pages ask, so a scan is enough.
    std::lock_guard<std::mutex> guard(lock);
    uint32_t oldest = 0xFFFFFFFFu;
    if (!entries) return oldest;
    for (int i = 0; i < count; ++i)
        if (entries[i].storedAt && entries[i].storedAt < oldest) oldest = entries[i].storedAt;
    return oldest;
}

void IdList::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    if (entries) resetLocked();
}
