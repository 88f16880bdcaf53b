#include "formats/RequestSite.h"

#include <cstring>
#include <string_view>
#include <strings.h>

#include "core/TextUtil.h"
#include "formats/HttpStream.h"

namespace {

// The header's name, before its colon, is exactly this (in any case).
bool headerIs(const HttpStream& request, const char* name)
{
    size_t length = std::strlen(name);
    return strncasecmp(request.line, name, length) == 0 && request.line[length] == ':';
}

std::string_view trimmed(const char* text)
{
    std::string_view v(text ? text : "");
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

void keep(char (&into)[RequestSite::textCapacity], const char* value) { copyText(into, sizeof into, value ? value : ""); }

// "host[:port]" or "[v6][:port]", split; the port is empty when none is written.
struct Authority {
    std::string_view host, port;
};

Authority splitAuthority(std::string_view text)
{
    size_t hostEnd = text.front() == '[' ? text.find(']') : text.find(':');
    if (hostEnd == std::string_view::npos) return {text, {}};
    if (text.front() == '[') ++hostEnd;
    std::string_view port = text.substr(hostEnd);
    if (!port.empty() && port.front() == ':') port.remove_prefix(1);
    return {text.substr(0, hostEnd), port};
}

// The authority a URL ("scheme://host[:port]/...") names; an empty host when it names none.
Authority urlAuthority(std::string_view url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    return rest.empty() ? Authority{} : splitAuthority(rest);
}

bool sameName(std::string_view a, std::string_view b)
{
    return !a.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The same host; the same port too when both name one. A proxy in front of
// the node may pass the host on without the port the browser used.
bool sameSite(const Authority& named, const Authority& target)
{
    if (!sameName(named.host, target.host)) return false;
    return named.port.empty() || target.port.empty() || named.port == target.port;
}

}  // namespace

void RequestSite::note(const HttpStream& request)
{
    const char* value = request.headerValue();
    if (headerIs(request, "Host")) {
        keep(host, value);
    } else if (headerIs(request, "Origin")) {
        keep(origin, value);
        sawOrigin = true;
    } else if (headerIs(request, "Referer")) {
        keep(referer, value);
        sawReferer = true;
    } else if (headerIs(request, "Sec-Fetch-Site")) {
        crossSiteFetch = sameName(trimmed(value), "cross-site");
    }
}

bool RequestSite::fromAnotherSite() const
{
    if (crossSiteFetch) return true;
    const std::string_view sentTo = trimmed(host);
    const Authority target = sentTo.empty() ? Authority{} : splitAuthority(sentTo);
    // An "Origin: null" (a sandboxed page, a local file) names no host: another site.
    if (sawOrigin && !sameSite(urlAuthority(trimmed(origin)), target)) return true;
    if (sawReferer && !sameSite(urlAuthority(trimmed(referer)), target)) return true;
    return false;
}
