#pragma once
// What a velmoray:// address asks for: "velmoray://pls/<32 hex digits>[?ip=...]"
// plays a channel, anything else names a page of the node's admin interface
// ("velmoray://admin?page=chans").
//
// The address comes from a web page, so only what can be acted on safely is
// taken: an identifier of exactly 32 hexadecimal digits, and a page path of
// printable characters short enough for the page address.

#include <string>

#include "core/UniqueId.h"

struct VelmorayLink {
    static constexpr const char* scheme = "velmoray://";
    static constexpr size_t maxRequest = 200;

    enum class Kind { None, Play, Page };

    // Reads the address; Kind::None when it asks for nothing this program does.
    static VelmorayLink parse(const std::string& url);

    Kind kind = Kind::None;
    // For Play: the text after "pls/" (identifier and arguments), as a running
    // copy is handed it. For Page: the page path.
    std::string request;
    UniqueId id;
};
