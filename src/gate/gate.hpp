#pragma once
// The request gate: every HTTP request passes through serveHTTP.
#include "bridge.hpp"
#include "http/server.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace quayline {

inline constexpr char protocolName[] = "quayline-v3";

asio::awaitable<void> serveHTTP(bridge& b, http::exchange& ex);

// Whether `token` is the one paired with `origin`; constant time for tokens
// of equal length.
bool authorized(bridge& b, std::string_view origin, std::string_view token);

// Byte comparison whose time depends only on the length, so that a secret's
// first differing byte cannot be found by timing.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

// Writes `value` as the JSON body of `res` with the given status.
void reply(http::response& res, http::status status, const boost::json::object& value);

// An error reply: the object whose only member "error" holds `code`.
void replyError(http::response& res, http::status status, std::string_view code);

// Compact JSON with object members in ascending byte order of their keys and
// the HTML-safe escapes (<, >, &, U+2028, U+2029).
std::string jsonText(const boost::json::value& value);

}  // namespace quayline
