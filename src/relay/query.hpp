#pragma once
// The destination a page names in the query of /ws and /api/multiplayer/check.
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quayline {

struct destinationQuery {
    std::string host;
    std::optional<std::int64_t> port;  // nothing: missing or not a number
};

// Brackets around an IPv6 literal and the final dot of a fully qualified name are accepted; the
// host policy judges what remains. Only ASCII letters are lowered: a non-ASCII character must not
// turn into an ASCII one on the way to the host policy.
std::string normaliseHost(std::string_view host);

// A signed decimal: an optional sign, then digits only, within 64 bits. The port range is
// judged by the resolver.
std::optional<std::int64_t> parsePort(std::string_view port);

// The first "h" and "p" parameters of the query.
destinationQuery readQuery(const boost::urls::url_view& target);

// Whether the query asks, with "refusal=close" (its first "refusal" parameter), that the relay's own
// refusals complete the upgrade and then close with a Close frame instead of an HTTP error.
bool refusalsAsClose(const boost::urls::url_view& target);

// Whether the query asks, with "account=1" (its first "account" parameter), for a relay that logs in
// with the player's account.
bool wantsAccount(const boost::urls::url_view& target);

// "host:port", as the log shows a destination.
std::string hostPort(const destinationQuery& q);

}  // namespace quayline
