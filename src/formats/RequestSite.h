#pragma once
// Where a browser says a request comes from. A page of another site can make
// a browser send requests here (and this machine's own browser is admitted to
// the admin pages without a login), so commands that change anything are
// refused when the request says it comes from another site: an "Origin" or a
// "Referer" naming another host than the one the request was sent to, or
// "Sec-Fetch-Site: cross-site". A request that sends none of these (curl,
// scripts, encoders) is taken as it always was.

#include <cstddef>

class HttpStream;

class RequestSite {
public:
    static constexpr size_t textCapacity = 256;

    // Notes the request's current header line when it is one of those.
    void note(const HttpStream& request);
    bool fromAnotherSite() const;

private:
    char host[textCapacity] = {};     // the "Host" header, as sent
    char origin[textCapacity] = {};   // the "Origin" header
    char referer[textCapacity] = {};  // the "Referer" header
    bool sawOrigin = false;
    bool sawReferer = false;
    bool crossSiteFetch = false;      // "Sec-Fetch-Site: cross-site"
};
