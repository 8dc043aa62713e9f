#include "pairing/exchange.hpp"

#include "gate/gate.hpp"

namespace quayline {

// Interim: pairing is not served yet.
void pair(bridge&, http::exchange& ex, std::string_view) {
    reply(ex.res, http::status::not_found, {{"error", "not_found"}});
}

}  // namespace quayline
