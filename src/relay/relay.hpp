#pragma once
// The relay endpoint: a page's WebSocket joined to a TCP connection to the
// game server it names.
#include "http/server.hpp"
#include "relay/service.hpp"

#include <string_view>

namespace quayline {

// GET /ws, after the gate has authorized the request for `origin`: resolves
// and dials the game, upgrades, and relays until either side ends.
asio::awaitable<void> serveRelay(relayService& relays, http::exchange& ex, std::string_view origin);

}  // namespace quayline
