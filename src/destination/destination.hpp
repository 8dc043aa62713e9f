#pragma once
// What resolving a game server's name yields, and dialing it takes.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quayline {

// A resolved game server: the name or literal whose addresses were looked up
// (the website's host or the SRV target that replaced it), its port, and the
// resolver's whole answer in its order.
struct destination {
    std::string host;
    std::int64_t port = 0;
    std::vector<boost::asio::ip::address> addresses;
};

}  // namespace quayline
