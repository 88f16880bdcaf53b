#include "formats/RequestSite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/BufferStream.h"
#include "formats/HttpStream.h"

namespace {

// Whether a request with these header lines says it comes from another site.
bool fromAnotherSite(const std::vector<std::string>& headers)
{
    std::string text;
    for (const std::string& line : headers) text += line + "\r\n";
    text += "\r\n";
    BufferStream in(text.data(), int32_t(text.size()));
    HttpStream request(&in);
    RequestSite site;
    while (request.readHeader()) site.note(request);
    return site.fromAnotherSite();
}

TEST(RequestSite, AnotherSiteIsNamedByOriginRefererOrTheFetchSite)
{
    struct Case {
        std::vector<std::string> headers;
        bool another;
    } cases[] = {
        // curl, scripts and encoders send none of them.
        {{}, false},
        {{"Host: localhost:7144", "User-Agent: curl/7.88.1"}, false},
        // The node's own pages.
        {{"Host: localhost:7144", "Referer: http://localhost:7144/admin?page=index"}, false},
        {{"Host: LocalHost:7144", "Origin: http://localhost:7144"}, false},
        {{"Host: 127.0.0.1:7144", "Sec-Fetch-Site: same-origin", "Referer: http://127.0.0.1:7144/"}, false},
        {{"Host: 127.0.0.1:7144", "Sec-Fetch-Site: none"}, false},
        {{"Host: [::1]:7144", "Origin: http://[::1]:7144"}, false},
        // Behind a proxy that passes the host on without the browser's port.
        {{"Host: radio.example.org", "Origin: https://radio.example.org:8443"}, false},
        {{"Host: radio.example.org", "Referer: https://radio.example.org/admin?page=settings"}, false},
        // Another site's page.
        {{"Host: localhost:7144", "Origin: http://evil.example"}, true},
        {{"Host: localhost:7144", "Referer: http://evil.example/page.html"}, true},
        {{"Host: localhost:7144", "Sec-Fetch-Site: cross-site"}, true},
        {{"Host: localhost:7144", "sec-fetch-site:  Cross-Site "}, true},
        {{"Host: 127.0.0.1:7144", "Referer: http://127.0.0.1:8080/"}, true},  // another port, another origin
        {{"Host: localhost:7144", "Origin: null"}, true},
        {{"Host: localhost:7144", "Referer: /admin"}, true},
        {{"Origin: http://localhost:7144"}, true},  // no Host to be the same as
        {{"Host: localhost:7144", "Origin: http://localhost.evil.example:7144"}, true},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& h : c.headers) shown += h + " | ";
        EXPECT_EQ(fromAnotherSite(c.headers), c.another) << shown;
    }
}

}  // namespace
