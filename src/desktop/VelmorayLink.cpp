#include "desktop/VelmorayLink.h"

#include <cctype>
#include <cstring>

namespace {

bool allPrintable(const std::string& text)
{
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

VelmorayLink VelmorayLink::parse(const std::string& url)
{
    VelmorayLink link;
    // Text before the scheme is skipped.
    const size_t at = url.find(scheme);
    if (at == std::string::npos) return link;
    std::string request = url.substr(at + std::strlen(scheme));
    if (request.empty() || request.size() > maxRequest || !allPrintable(request)) return link;

    if (request.compare(0, 4, "pls/") == 0) {
        std::string rest = request.substr(4);
        const size_t idEnd = rest.find('?');
        // Without a '?' idEnd is npos and the whole rest must be the identifier.
        const std::string idText = rest.substr(0, idEnd);
        if (idText.size() != 32) return link;
        for (unsigned char c : idText)
            if (!std::isxdigit(c)) return link;
        link.id.fromText(idText.c_str());
        if (!link.id.isNonZero()) return link;
        link.kind = Kind::Play;
        link.request = rest;
        return link;
    }
    link.kind = Kind::Page;
    link.request = request;
    return link;
}
