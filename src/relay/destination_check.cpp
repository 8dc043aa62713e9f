#include "relay/destination_check.hpp"

namespace quayline {

asio::awaitable<std::variant<reachableDestination, failure>> resolveQueried(relayService& relays,
                                                                            const boost::urls::url_view& target) {
    destinationQuery q = readQuery(target);
    if (!q.port) co_return failure::invalidAddress;
    // One deadline for resolving and dialing together.
    const deadline reachBy = steadyClock::now() + relays.limits.resolveAndDial;
    auto resolved = co_await relays.resolve(reachBy, q.host, *q.port);
    if (!resolved) co_return destinationFailure(resolved.error());
    co_return reachableDestination{std::move(q), *std::move(resolved), reachBy};
}

asio::awaitable<void> checkDestination(relayService& relays, http::exchange& ex) {
    const auto queried = co_await resolveQueried(relays, ex.target);
    if (const auto* refused = std::get_if<failure>(&queried)) replyError(ex.res, *refused);
    else reply(ex.res, http::status::ok, {{"allowed", true}});
}

}  // namespace quayline
