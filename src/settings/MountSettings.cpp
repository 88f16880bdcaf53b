/*
 * Matches mounts to the fallback set for them. A List is built up with set and handed to replace,
 * which overwrites the shared list whole under the lock; snapshot copies it out the same way.
 * Lookups scan it under that lock and compare with sameMount.
 */
#include "settings/MountSettings.h"

#include <cstring>

#include "core/TextUtil.h"

namespace {

// The length of a mount as compared: up to its options, without trailing spaces.
size_t comparedLength(const char* mount)
{
    // For "/live ?x=1" this gives 6, and dropping the space leaves 5, so the mount equals "/live".
    size_t n = std::strcspn(mount, "?");
    while (n > 0 && mount[n - 1] == ' ') --n;
    return n;
}

}  // namespace

bool MountSettings::sameMount(const char* a, const char* b)
{
    const size_t n = comparedLength(a);
    return n > 0 && n == comparedLength(b) && std::strncmp(a, b, n) == 0;
}

bool MountSettings::List::set(const char* mount, const char* fallback)
{
    if (!mount || comparedLength(mount) == 0) return false;
    for (int32_t i = 0; i < count; ++i) {
        MountEntry& e = entries[size_t(i)];
        if (sameMount(e.mount, mount)) {
            copyText(e.fallback, sizeof e.fallback, fallback ? fallback : "");
            return true;
        }
    }
    // Tested after the scan, so a full list still takes a new fallback for a mount it holds.
    if (count >= capacity) return false;
    MountEntry& e = entries[size_t(count++)];
    copyCut(e.mount, sizeof e.mount, mount, comparedLength(mount));
    copyText(e.fallback, sizeof e.fallback, fallback ? fallback : "");
    return true;
}

MountSettings::List MountSettings::snapshot() const
{
    std::lock_guard<std::mutex> guard(lock);
    return list;
}

void MountSettings::replace(const List& replacement)
{
    std::lock_guard<std::mutex> guard(lock);
    list = replacement;
}

const MountEntry* MountSettings::find(const char* mount) const
{
    for (int32_t i = 0; i < list.count && i < capacity; ++i)
        if (sameMount(list.entries[size_t(i)].mount, mount)) return &list.entries[size_t(i)];
    return nullptr;
}

bool MountSettings::fallbackFor(const char* mount, char* out, size_t outSize) const
{
    std::lock_guard<std::mutex> guard(lock);
    const MountEntry* e = find(mount);
    // A mount with an empty fallback counts for knows but yields false here, with out untouched.
    if (!e || !e->fallback[0]) return false;
    // Copied while the guard is held, since e points into list, which replace may overwrite.
    copyText(out, outSize, e->fallback);
    return true;
}

bool MountSettings::knows(const char* mount) const
{
    std::lock_guard<std::mutex> guard(lock);
    return find(mount) != nullptr;
}
