#pragma once
// The first steps of /api/multiplayer/check and /ws alike: the query, then the resolver.
#include "http/server.hpp"
#include "relay/query.hpp"
#include "relay/service.hpp"
#include "reply/reply.hpp"

#include <variant>

namespace quayline {

// A destination a page may be relayed to, and the time by which it must be reached.
struct reachableDestination {
    destinationQuery query;
    destination target;
    deadline reachBy;
};

// Reads the query and resolves its destination, or names why the destination is refused.
asio::awaitable<std::variant<reachableDestination, failure>> resolveQueried(relayService& relays,
                                                                            const boost::urls::url_view& target);

// GET /api/multiplayer/check, after the gate has authorized the request.
asio::awaitable<void> checkDestination(relayService& relays, http::exchange& ex);

}  // namespace quayline
