#include "support/loopback_destinations.hpp"

#include "destination/resolver.hpp"

namespace quayline::test {

loopbackDestinations::loopbackDestinations(bridge& b) {
    b.relays.resolve = [this](deadline, std::string host, std::int64_t port) -> asio::awaitable<result<destination>> {
        std::scoped_lock lock(mu_);
        asked_.emplace_back(host, port);
        if (auto refusal = refusals_.find(host); refusal != refusals_.end()) co_return make_error_code(refusal->second);
        auto it = routes_.find(host);
        if (it == routes_.end()) co_return make_error_code(errc::server_address_unavailable);
        co_return destination{host, it->second, {asio::ip::make_address("127.0.0.1")}};
    };
    b.relays.dial = dialDestination;
}

void loopbackDestinations::route(const std::string& host, unsigned short port) {
    std::scoped_lock lock(mu_);
    routes_[host] = port;
}

void loopbackDestinations::refuse(const std::string& host, errc error) {
    std::scoped_lock lock(mu_);
    refusals_[host] = error;
}

std::vector<std::pair<std::string, std::int64_t>> loopbackDestinations::asked() const {
    std::scoped_lock lock(mu_);
    return asked_;
}

}  // namespace quayline::test
