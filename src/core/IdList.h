#pragma once
// The identifiers a servent has recently seen. The n entries are allocated once,
// by the first add after init; an entry whose storedAt is 0 is free (and all zero).
//
// Every packet a peer sends is looked up in the seen lists of all connected
// peers and then added to one, so both are constant time: a hash index over
// the entries finds an id, and a heap over them keeps the entry the next add
// replaces on top. Both live in arrays sized by init; nothing is allocated
// per add.
//
// Lists are shared between threads (the node's originated packet ids, each peer's
// seen ids that other peers' pipelines look into), so every operation takes the
// list's own lock. It is a leaf lock: nothing is called while it is held.

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/UniqueId.h"

class IdList {
public:
    IdList() = default;
    explicit IdList(int n) { init(n); }

    void init(int n);
    // Free entries are all zero, so a zero id is found while any entry is free.
    bool contains(const UniqueId& id) const;
    // Replaces the entry with the smallest storedAt (the highest-numbered of
    // equals) and stamps it with now.
    void add(const UniqueId& id, uint32_t now);
    int32_t countActive() const;
    // Smallest non-zero storedAt; 4294967295 when there is none.
    uint32_t oldestTime() const;
    void clear();

    int size() const { return count; }

private:
    static constexpr int32_t emptySlot = -1;

    void resetLocked();
    void buildLocked();
    // Entry a is replaced before entry b.
    bool replacedBefore(int32_t a, int32_t b) const;
    void siftDown(int32_t at);
    void indexInsert(int32_t entry);
    void indexErase(int32_t entry);
    uint32_t hashOf(const UniqueId& id) const;

    mutable std::mutex lock;
    std::unique_ptr<UniqueId[]> entries;
    std::unique_ptr<uint32_t[]> entryHash;  // hashOf each entry, kept for probing and erasing
    // Entry numbers ordered as a binary heap: the next one to replace on top.
    std::unique_ptr<int32_t[]> heap;
    // Open addressing with linear probing over the entries whose id is not all
    // zero; at most half full, so a probe ends after a step or two.
    std::unique_ptr<int32_t[]> slots;
    uint32_t slotMask = 0;
    int count = 0;
    int32_t zeroIds = 0;  // entries whose 16 bytes are all zero
    int32_t active = 0;   // entries whose storedAt is not 0
};
