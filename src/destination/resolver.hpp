#pragma once
// Turning a website's host and port into a destination, and connecting to it.
// Shared by every platform: only the two DNS lookups come from the platform.
#include "base/prelude.hpp"
#include "destination/destination.hpp"
#include "platform/dns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quayline {

// The game's default port: the only one for which its SRV record is asked.
inline constexpr std::int64_t gameDefaultPort = 25565;

// RFC 2782 selection order: lowest priority first; within a priority, a
// random order weighted by weight, where weight 0 is rarely chosen first.
std::vector<platform::srvRecord> orderSrvRecords(std::vector<platform::srvRecord> records, std::minstd_rand& random);

// The game's SRV convention for port 25565, one address lookup, and the
// address policy on every address of the answer. Fails with
// invalid_address, server_address_unavailable or private_address_not_allowed.
// Every lookup ends at `until`. Uses the system's DNS configuration.
asio::awaitable<result<destination>> resolveDestination(deadline until, std::string host, std::int64_t port);

// The same, asking `servers` instead of the system's DNS servers.
asio::awaitable<result<destination>> resolveDestinationWith(platform::dnsServers servers, deadline until,
                                                            std::string host, std::int64_t port);

// Connects to the destination's addresses in order, one attempt at a time,
// until one accepts; every attempt ends at `until`. Returns the last
// attempt's error, or "no destination" when there is no address.
asio::awaitable<result<tcp::socket>> dialDestination(deadline until, destination target);

}  // namespace quayline
