#pragma once
// A text that one thread sets while others read it (a text setting, an address
// a peer reported): it is only ever read as a copy taken under its own lock, so
// a reader never sees half of an old text and half of a new one.

#include <cstddef>
#include <mutex>

#include "core/FixedString.h"

class LockedText {
public:
    // capacity counts the closing NUL, as a char buffer's size would: a longer
    // text is cut to capacity - 1 characters (at most FixedString's 255).
    explicit LockedText(size_t capacity = FixedString::capacity + 1);
    LockedText(const LockedText&) = delete;
    LockedText& operator=(const LockedText&) = delete;

    FixedString get() const;
    void set(const char* text, StringKind kind = StringKind::Plain);
    void clear();  // empty, of no kind
    bool isEmpty() const;
    bool equals(const char* text) const;
    size_t capacity() const { return size; }

private:
    mutable std::mutex lock;
    FixedString value;
    const size_t size;
};
