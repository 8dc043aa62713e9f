#pragma once
// The WebSocket upgrade request: our own checks, their plain-text refusal, and
// the request Beast is handed once ours have passed.
#include "http/server.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>
#include <string_view>

namespace quayline {

// Whether any line of the header lists `token` in its comma-separated value.
bool listsToken(const http::request& req, boost::beast::http::field name, std::string_view token);

// Whether any line of the header lists exactly `token`, letter case included: for
// Sec-WebSocket-Protocol, whose values are compared as they are spelt.
bool listsExactToken(const http::request& req, boost::beast::http::field name, std::string_view token);

// The subprotocols a page offers so that the upgrade answer tells it whether its relay really
// opened or a refusal's Close follows. A page offers the second for browsers that fail an upgrade
// selecting none of the subprotocols offered.
inline constexpr std::string_view relaySubprotocol = "quayline.relay";
inline constexpr std::string_view refusalSubprotocol = "quayline.refusal";

// The base64 text of exactly 16 bytes: 22 characters of the alphabet and two padding signs.
bool validKey(std::string_view key);

// Checked here rather than by Beast, so that every refusal gets the same plain-text answer.
std::optional<http::status> upgradeRefusal(const http::request& req, std::string_view origin);

void refuseUpgrade(http::response& res, http::status status);

// Only what Beast's own checks look at: the request has passed ours, so Beast's pass too, and
// nothing else of it (an Expect header, a subprotocol, an extension offer) can change the answer.
boost::beast::websocket::request_type upgradeRequest(const http::request& req);

}  // namespace quayline
