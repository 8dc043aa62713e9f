#pragma once
// Reading a request target, before any handler sees the request.
#include <boost/url/error_types.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quayline::http {

// Origin form ("/path?query") or absolute form ("http://host/path"); the
// asterisk of OPTIONS * is answered before this. Anything else is refused
// before the handler. Browsers send some characters raw that RFC 3986 wants
// escaped (a query such as "?h=[::1]" among them), so an origin form that
// fails only for those is read as if they had been escaped; `escaped` keeps
// that text alive for the view.
boost::urls::result<boost::urls::url_view> parseTarget(std::string_view target, std::string& escaped);

// The decoded value of the first `key` parameter of the query, if any.
std::optional<std::string> firstQueryValue(const boost::urls::url_view& target, std::string_view key);

}  // namespace quayline::http
