#pragma once
// The identifiers a servent has recently seen. The n entries are allocated once
// by init; an entry whose storedAt is 0 is free (and all zero).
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
    mutable std::mutex lock;
    std::unique_ptr<UniqueId[]> entries;
    int count = 0;
};
