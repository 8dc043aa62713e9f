#include "destination/resolver.hpp"

#include "base/address.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "destination/own_networks.hpp"
#include "destination/policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quayline {
namespace {

using boost::system::error_code;
using platform::srvRecord;

// Only the first record in RFC 2782 order is ever used.
srvRecord firstSrvRecord(std::vector<srvRecord> records) {
    thread_local std::minstd_rand random{std::random_device{}()};
    return orderSrvRecords(std::move(records), random).front();
}

// SRV targets come in absolute form; the destination holds the name as a
// website would type it.
std::string srvTargetHost(std::string_view target) {
    std::string host = lowerAscii(target);
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// A literal is its own answer, whatever the platform would do with it.
asio::awaitable<result<std::vector<asio::ip::address>>> addressesOf(std::string host, deadline until,
                                                                    platform::dnsServers servers) {
    if (auto literal = parseAddressLiteral(host)) co_return std::vector<asio::ip::address>{*literal};
    auto addresses = co_await platform::lookupAddresses(std::move(host), until, std::move(servers));
    co_return addresses;
}

// One refused entry refuses the whole answer.
bool everyAddressPublic(const std::vector<asio::ip::address>& addresses) {
    return std::all_of(addresses.begin(), addresses.end(), [](const asio::ip::address& a) {
        bool zoned = a.is_v6() && a.to_v6().scope_id() != 0;
        return !zoned && publicIP(a);
    });
}

// IPv4-mapped addresses go out over IPv4; a zone is never used.
tcp::endpoint dialledEndpoint(const asio::ip::address& address, std::int64_t port) {
    auto portNumber = static_cast<unsigned short>(port);
    const asio::ip::address judged = unmapped(address);
    if (judged.is_v4()) return {judged, portNumber};
    return {asio::ip::address_v6(judged.to_v6().to_bytes()), portNumber};
}

asio::awaitable<error_code> connectBefore(tcp::socket& socket, const tcp::endpoint& endpoint, deadline until) {
    using namespace asio::experimental::awaitable_operators;
    if (steadyClock::now() >= until) co_return asio::error::timed_out;
    asio::steady_timer timer(socket.get_executor(), until);
    auto outcome = co_await (socket.async_connect(endpoint, noThrow) || timer.async_wait(noThrow));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(outcome));
}

}  // namespace

std::vector<srvRecord> orderSrvRecords(std::vector<srvRecord> records, std::minstd_rand& random) {
    std::stable_sort(records.begin(), records.end(),
                     [](const srvRecord& a, const srvRecord& b) { return a.priority < b.priority; });
    for (auto group = records.begin(); group != records.end();) {
        auto groupEnd =
            std::find_if(group, records.end(), [&](const srvRecord& r) { return r.priority != group->priority; });
        // Zero weights first, so that they are picked only when the draw is 0.
        std::stable_partition(group, groupEnd, [](const srvRecord& r) { return r.weight == 0; });
        for (auto next = group; next != groupEnd; ++next) {
            std::uint32_t sum = 0;
            for (auto r = next; r != groupEnd; ++r) sum += r->weight;
            std::uint32_t draw = std::uniform_int_distribution<std::uint32_t>(0, sum)(random);
            std::uint32_t running = 0;
            auto chosen = next;
            for (; chosen != groupEnd; ++chosen) {
                running += chosen->weight;
                if (running >= draw) break;
            }
            std::rotate(next, chosen, chosen + 1);  // the chosen record takes its place, the rest keep their order
        }
        group = groupEnd;
    }
    return records;
}

asio::awaitable<result<destination>> resolveDestination(deadline until, std::string host, std::int64_t port) {
    return resolveDestinationWith({}, until, std::move(host), port);
}

asio::awaitable<result<destination>> resolveDestinationWith(platform::dnsServers servers, deadline until,
                                                            std::string host, std::int64_t port) {
    if (!validHost(host) || port < 1 || port > 65535) co_return errc::invalid_address;

    if (port == gameDefaultPort && !parseAddressLiteral(host)) {
        // Any failure of the SRV lookup leaves the website's host and port 25565.
        auto records = co_await platform::lookupSrv("_minecraft._tcp." + host, until, servers);
        if (records && !records->empty()) {
            srvRecord first = firstSrvRecord(std::move(*records));
            std::string target = srvTargetHost(first.target);
            // A lone "." (the service is decidedly not available) ends up empty here.
            if (!validHost(target) || first.port == 0) co_return errc::server_address_unavailable;
            host = std::move(target);
            port = first.port;
        }
    }

    auto addresses = co_await addressesOf(host, until, std::move(servers));
    if (!addresses || addresses->empty()) co_return errc::server_address_unavailable;
    if (!everyAddressPublic(*addresses)) co_return errc::private_address_not_allowed;
    // As the machine's tables stand now: they change whenever it joins another network.
    const std::shared_ptr<const ownNetworkTable> own = machineNetworks().current();
    if (!own) co_return errc::private_address_not_allowed;  // unknown: fail closed
    for (const auto& address : *addresses)
        if (own->contains(address)) co_return errc::private_address_not_allowed;
    co_return destination{std::move(host), port, std::move(*addresses)};
}

asio::awaitable<result<tcp::socket>> dialDestination(deadline until, destination target) {
    if (target.addresses.empty()) co_return errc::no_destination;
    if (target.port < 1 || target.port > 65535) co_return error_code(asio::error::invalid_argument);
    auto executor = co_await asio::this_coro::executor;
    error_code last;
    for (const asio::ip::address& address : target.addresses) {
        tcp::socket socket(executor);
        last = co_await connectBefore(socket, dialledEndpoint(address, target.port), until);
        if (!last) co_return socket;
    }
    co_return last;
}

}  // namespace quayline
