#pragma once
#include "bridge.hpp"
#include "http/server.hpp"

#include <string_view>

namespace quayline {

// POST /pair: trades this run's pairing code for a token for `origin`.
void pair(bridge& b, http::exchange& ex, std::string_view origin);

}  // namespace quayline
