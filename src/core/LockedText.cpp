/*
 * Guards one text with a mutex: each access to value locks first, and get makes its copy while the
 * lock is held.
 */
#include "core/LockedText.h"

#include <cstring>

#include "core/TextUtil.h"

// 0 becomes 1, room for the NUL alone, and 300 becomes 256.
LockedText::LockedText(size_t capacity) : size(capacity < 1 ? 1 : capacity > FixedString::capacity + 1 ? FixedString::capacity + 1 : capacity) {}

FixedString LockedText::get() const
{
    std::lock_guard<std::mutex> guard(lock);
    return value;
}

void LockedText::set(const char* text, StringKind kind)
{
    char cut[FixedString::capacity + 1];
    // Cut before locking, which works because size never changes.
    copyText(cut, size, text ? text : "");
    std::lock_guard<std::mutex> guard(lock);
    value.set(cut, kind);
}

void LockedText::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    value.clear();
}

bool LockedText::isEmpty() const
{
    std::lock_guard<std::mutex> guard(lock);
    return value.isEmpty();
}

bool LockedText::equals(const char* text) const
{
    std::lock_guard<std::mutex> guard(lock);
    return std::strcmp(value.text(), text ? text : "") == 0;
}
