#pragma once
// IP address helpers shared by the layers that judge addresses.
#include <boost/asio/ip/address.hpp>

namespace quayline {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other
// address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) noexcept;

}  // namespace quayline
