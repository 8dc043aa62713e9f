#include "relay/destination_check.hpp"

#include "reply/reply.hpp"

namespace quayline {

asio::awaitable<std::optional<reachableDestination>> resolveQueried(relayService& relays, http::exchange& ex) {
    destinationQuery q = readQuery(ex.target);
    if (!q.port) {
        replyError(ex.res, failure::invalidAddress);
        co_return std::nullopt;
    }
    // One deadline for resolving and dialing together.
    const deadline reachBy = steadyClock::now() + relays.limits.resolveAndDial;
    auto resolved = co_await relays.resolve(reachBy, q.host, *q.port);
    if (!resolved) {
        replyError(ex.res, destinationFailure(resolved.error()));
        co_return std::nullopt;
    }
    co_return reachableDestination{std::move(q), *std::move(resolved), reachBy};
}

asio::awaitable<void> checkDestination(relayService& relays, http::exchange& ex) {
    auto reachable = co_await resolveQueried(relays, ex);
    if (reachable) reply(ex.res, http::status::ok, {{"allowed", true}});
}

}  // namespace quayline
