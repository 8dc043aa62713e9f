#pragma once
// The addresses of this machine's own network interfaces, each with the length
// of its on-link prefix: the player's own computer and the networks attached
// to it, which no page may reach through the relay.
#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <vector>

namespace quayline::platform {

struct interfaceAddress {
    boost::asio::ip::address address;  // IPv6 addresses without their zone
    unsigned short prefixLength = 0;   // of the network the interface is attached to
};

// Read afresh on every call: addresses change whenever the machine joins
// another network, and reading the table costs one system call.
boost::system::result<std::vector<interfaceAddress>> interfaceAddresses();

}  // namespace quayline::platform
