#pragma once
// The request gate: every HTTP request passes through serveHTTP, which admits
// it or refuses it and then routes it to its endpoint.
#include "gate/bridge.hpp"
#include "http/server.hpp"

namespace quayline {

asio::awaitable<void> serveHTTP(bridge& b, http::exchange& ex);

}  // namespace quayline
