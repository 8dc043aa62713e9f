#pragma once
// The pairing endpoint: a website trades the console's code for a lasting token.
#include "http/server.hpp"
#include "pairing/state.hpp"

#include <string_view>

namespace quayline {

// POST /pair: trades this run's pairing code for a token for `origin`.
void pair(pairingState& state, http::exchange& ex, std::string_view origin);

}  // namespace quayline
