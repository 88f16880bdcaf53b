#pragma once
// Per-mount settings, one "[Mount]" section of the settings file each: the
// fallback a mount's players move to when its encoder leaves (another mount,
// "/backup", or a channel identifier of this node). Players read them while a
// reload replaces them, so the list is copied in and out whole under its lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct MountEntry {
    static constexpr size_t textCapacity = 64;
    char mount[textCapacity] = {};
    char fallback[textCapacity] = {};
};

class MountSettings {
public:
    static constexpr int32_t capacity = 16;  // as many as the node has channel slots

    struct List {
        std::array<MountEntry, capacity> entries{};
        int32_t count = 0;
        // Adds or replaces the mount's entry; false when the list is full or
        // the mount is empty.
        bool set(const char* mount, const char* fallback);
    };

    List snapshot() const;
    void replace(const List& list);

    // The fallback set for this mount, into out; false when there is none.
    // Trailing spaces (an ICE/1.0 mount keeps one) and options ("?...") of
    // the mount are not compared.
    bool fallbackFor(const char* mount, char* out, size_t outSize) const;
    // Whether the mount has an entry.
    bool knows(const char* mount) const;

    // Whether two mounts name the same one, by the rule above.
    static bool sameMount(const char* a, const char* b);

private:
    // The entry for this mount, or null; called with lock held.
    const MountEntry* find(const char* mount) const;

    mutable std::mutex lock;  // guards list only; nothing else is taken under it
    List list;
};
