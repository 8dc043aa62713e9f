#pragma once
// The two DNS lookups that resolution needs from the platform. Everything
// else of resolution (record order, checks, fallback, policy) is shared code
// in destination/resolver.*.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quayline::platform {

// One SRV record as the server sent it. The target is the resolver's text
// form of the name; case and a final dot are left as they come.
struct srvRecord {
    std::string target;
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};

// DNS servers to ask instead of the system's configured ones (tests point
// this at a server of their own). Empty: the system's configuration.
using dnsServers = std::vector<boost::asio::ip::udp::endpoint>;

// The SRV records of `name` (the full query name, e.g. _svc._tcp.host), in
// the order of the answer. Fails with asio::error::timed_out at `until`.
// Never blocks the calling thread.
boost::asio::awaitable<boost::system::result<std::vector<srvRecord>>> lookupSrv(
    std::string name, std::chrono::steady_clock::time_point until, dnsServers servers = {});

// Every address of `name`, IPv4 and IPv6 together, hosts file included, in the
// resolver's order. An IPv6 address's scope_id carries its zone. Fails with
// asio::error::timed_out at `until`. Never blocks the calling thread.
boost::asio::awaitable<boost::system::result<std::vector<boost::asio::ip::address>>> lookupAddresses(
    std::string name, std::chrono::steady_clock::time_point until, dnsServers servers = {});

}  // namespace quayline::platform
