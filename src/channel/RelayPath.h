#pragma once
// The nodes a relay stream passes through, nearest first: the sending node,
// then the node it takes the channel from, and so on towards the broadcaster.
// A node that finds itself in the path of an upstream would feed the channel
// round a circle, so it does not take that upstream.
//
// It travels in the "x-velmoray-relaypath" header of the answer to a relay
// request, as node identifiers in hexadecimal separated by spaces; nodes that
// do not know the header pass over it like any other, and an answer without
// it has an empty path.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/UniqueId.h"

struct RelayPath {
    static constexpr int32_t capacity = 16;  // further nodes are left out
    static constexpr const char* header = "x-velmoray-relaypath";
    // The header value at its longest: capacity identifiers and their spaces.
    static constexpr size_t textCapacity = size_t(capacity) * (UniqueId::textLength + 1);

    bool contains(const UniqueId& node) const;
    // Appends a node; false when the path is full.
    bool add(const UniqueId& node);
    // The header's value; anything that is not an identifier ends it.
    void parse(const char* text);
    // The header's value, cut to size.
    void format(char* out, size_t size) const;
    bool operator==(const RelayPath& other) const;

    std::array<UniqueId, capacity> nodes{};
    int32_t count = 0;
};
