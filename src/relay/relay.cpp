#include "relay/relay.hpp"

#include "gate/gate.hpp"

namespace quayline {

// Interim: destinations are not served yet.
asio::awaitable<void> serveDestination(bridge&, http::exchange& ex, std::string_view) {
    reply(ex.res, http::status::not_found, {{"error", "not_found"}});
    co_return;
}

}  // namespace quayline
