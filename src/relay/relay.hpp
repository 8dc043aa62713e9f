#pragma once
#include "bridge.hpp"
#include "http/server.hpp"

#include <string_view>

namespace quayline {

// GET /api/multiplayer/check and GET /ws, after the gate has authorized the
// request for `origin`.
asio::awaitable<void> serveDestination(bridge& b, http::exchange& ex, std::string_view origin);

}  // namespace quayline
