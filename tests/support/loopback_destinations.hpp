#pragma once
// Destinations that lead to game servers on loopback.
#include "base/error.hpp"
#include "gate/bridge.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quayline::test {

// Makes `b` resolve "<name>" (as given to `route`) to a game server on
// loopback, which the real dialer then connects to; every other host fails as
// an unavailable address. Records every host and port `resolve` is asked for.
class loopbackDestinations {
public:
    explicit loopbackDestinations(bridge& b);
    void route(const std::string& host, unsigned short port);
    // Makes resolving `host` fail with `error`.
    void refuse(const std::string& host, errc error);
    std::vector<std::pair<std::string, std::int64_t>> asked() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, unsigned short> routes_;
    std::map<std::string, errc> refusals_;
    std::vector<std::pair<std::string, std::int64_t>> asked_;
};

}  // namespace quayline::test
