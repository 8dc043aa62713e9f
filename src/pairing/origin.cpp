#include "pairing/origin.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>

namespace quayline {
namespace {

namespace urls = boost::urls;

// Plain http is acceptable only for the page's own computer, and only under
// the exact names a browser sends for it.
constexpr std::array<std::string_view, 3> loopbackHostNames = {"localhost", "127.0.0.1", "::1"};

// An origin is a scheme and an authority and nothing else; a lone "/", "?"
// or "#" is tolerated because it adds nothing.
bool isOriginOnly(const urls::url_view& url) {
    return url.has_authority() && !url.encoded_host_and_port().empty() && !url.has_userinfo() &&
           url.encoded_query().empty() && url.encoded_fragment().empty() &&
           (url.encoded_path().empty() || url.encoded_path() == "/") &&
           // Brackets must hold an IPv6 address, not the parser's "future" forms.
           url.host_type() != urls::host_type::ipvfuture;
}

// The host as written, without the port and without IPv6 brackets.
std::string_view hostName(const urls::url_view& url) {
    std::string_view host = url.encoded_host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

boost::system::result<std::string> validateOrigin(std::string_view text) {
    auto parsed = urls::parse_uri_reference(text);
    if (!parsed || !isOriginOnly(*parsed)) return make_error_code(errc::origin_malformed);

    const urls::url_view& url = *parsed;
    std::string scheme = lowerAscii(url.scheme());
    bool secure = scheme == "https";
    bool loopbackHttp =
        scheme == "http" && std::ranges::find(loopbackHostNames, hostName(url)) != loopbackHostNames.end();
    if (!secure && !loopbackHttp) return make_error_code(errc::origin_not_secure);

    std::string_view hostAndPort = url.encoded_host_and_port();
    return scheme.append("://").append(hostAndPort);
}

}  // namespace quayline
