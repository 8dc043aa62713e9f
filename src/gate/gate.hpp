#pragma once
// The request gate: every HTTP request passes through serveHTTP, which admits
// it or refuses it and then routes it to its endpoint.
#include "gate/bridge.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace quayline {

// Blocking work (the pairing save, and a token check that must wait for it)
// runs on `worker`, off the event loops.
asio::awaitable<void> serveHTTP(bridge& b, asio::any_io_executor worker, http::exchange& ex);

}  // namespace quayline
