#pragma once
// The pairing endpoint: a website trades the console's code for a lasting token.
#include "http/server.hpp"
#include "pairing/state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <string_view>

namespace quayline {

// POST /pair: trades this run's pairing code for a token for `origin`. The
// trade, with its save, runs on `worker`, off the event loops.
asio::awaitable<void> pair(pairingState& state, asio::any_io_executor worker, http::exchange& ex,
                           std::string_view origin);

}  // namespace quayline
